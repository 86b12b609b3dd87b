// Page script of the file-manager page. Loaded from the node's own ".auth"
// folder, so the page needs nothing from other sites.

function byId(id) { return document.getElementById(id); }

// The head icon shows whether the page came through the tunnel (its
// address holds the node service's domain) or from the local network.
function check_status() {
  var icon = byId("headicon");
  if (!icon) return;
  var domain = (typeof serviceDomain === "string") ? serviceDomain : "";
  icon.className = (domain && location.href.indexOf(domain) > 1) ? "tunnel" : "local";
}

function showUpload() {
  var up = byId("up");
  if (up) up.style.visibility = "visible";
}

function chosenName() {
  var value = byId("file").value;
  var cut = Math.max(value.lastIndexOf("\\"), value.lastIndexOf("/"));
  return cut >= 0 ? value.substring(cut + 1) : value;
}

function setBar(percent) {
  var bar = byId("bar1");
  bar.innerHTML = percent + "%";
  bar.style.width = Math.max(percent, 1) + "%";
}

// Asks the server for the upload's progress every 2 s until it is done.
function progBarInit() {
  byId("barArea").style.display = "inline";
  var ask = function () {
    var xhr = new XMLHttpRequest();
    xhr.open("GET", encodeURIComponent(chosenName()) + ".progb?t=" + Math.random(), true);
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) return;
      var percent = parseInt(xhr.responseText, 10) || 0;
      setBar(percent);
      if (percent < 100) setTimeout(ask, 2000);
      else byId("barArea").style.display = "none";
    };
    xhr.send(null);
  };
  ask();
}

function periodUpdate() {
  var agent = navigator.userAgent.toLowerCase();
  if (agent.indexOf("firefox") >= 0 || agent.indexOf("msie") >= 0) {
    setTimeout(progBarInit, 2000);
  } else {
    byId("upicon").style.display = "inline";
  }
  byId("upform").submit();
}
