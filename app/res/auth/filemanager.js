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

// A line on the page that says what went wrong, above the list.
function showNotice(text) {
  var notice = document.createElement("p");
  notice.className = "notice";
  notice.appendChild(document.createTextNode(text));
  var list = byId("list");
  list.parentNode.insertBefore(notice, list);
}

// Every current browser: the form goes out through XMLHttpRequest, whose
// upload progress events move the bar as the bytes leave; the page the
// node answers with (the folder's listing, which says what it refused)
// then takes this one's place.
function uploadWithProgress() {
  var xhr = new XMLHttpRequest();
  byId("barArea").style.display = "inline";
  setBar(0);
  xhr.upload.onprogress = function (e) {
    if (e.lengthComputable && e.total > 0) setBar(Math.floor(e.loaded * 100 / e.total));
  };
  xhr.onload = function () {
    document.open();
    document.write(xhr.responseText);
    document.close();
  };
  xhr.onerror = function () {
    byId("barArea").style.display = "none";
    showNotice("\"" + chosenName() + "\" was not stored: the node ended the connection without an answer. " +
               "It refuses a file that would leave it less than 4 MiB of free space; the link may also have broken.");
  };
  xhr.open("POST", location.href.split("#")[0], true);
  xhr.send(new FormData(byId("upform")));
}

function periodUpdate() {
  if (window.XMLHttpRequest && window.FormData && ("upload" in new XMLHttpRequest())) {
    uploadWithProgress();
    return;
  }
  // Older browsers: the node's progress answers for two of them, the
  // wait icon for the rest; the form posts itself.
  var agent = navigator.userAgent.toLowerCase();
  if (agent.indexOf("firefox") >= 0 || agent.indexOf("msie") >= 0) {
    setTimeout(progBarInit, 2000);
  } else {
    byId("upicon").style.display = "inline";
  }
  byId("upform").submit();
}
