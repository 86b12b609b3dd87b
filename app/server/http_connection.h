// One accepted connection, served on a thread of its own: read the head
// (every read has a time-out, the whole head a deadline), check it and
// parse it, run the upload or delete form, dispatch to the file action,
// then drain what is left of the body, or after a refusal read and drop
// what the client still sends (both outside the connection slots), close.
// There is no keep-alive: one request per connection.
#pragma once

#include <memory>
#include <string>

#include "app/server/http_records.h"
#include "app/server/output_stream.h"
#include "app/server/request_body.h"
#include "app/server/request_parser.h"
#include "app/server/server_context.h"

namespace dovemark::server {

class HttpConnection {
 public:
  // Takes the socket; counts the connection. listener: which one accepted it.
  HttpConnection(std::unique_ptr<TAsyncSocket> socket, ServerContext& context, int localPort,
                 ListenerKind listener = ListenerKind::kLocal);
  // Deletes the socket and gives the count back.
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Hands the connection to a thread of the context's connection threads,
  // which serves and then destroys it. False when no thread could be
  // started: the connection is destroyed at once.
  static bool Start(std::unique_ptr<HttpConnection> connection);

  // Answers the request between CMD_CONNECTION_BUSY 1 and 0. However it
  // ends, an exception included (which goes on to the caller), the socket
  // is closed and the 0 is sent.
  void Serve();

 private:
  // Reads, parses, runs the forms and the file action, sends the reply,
  // and reads on what the client still sends.
  void Answer();
  // Checks a complete head against the rules of the protocol, parses it
  // into the request, and frames the body (left empty when the request
  // is refused).
  void ReadRequest(const RequestHead& head, const std::string& buffer, std::unique_ptr<RequestBody>& body);
  // Runs the forms and the file action.
  void Act(const RequestHead& head, RequestBody& body);
  // A refusal that says why: in its reply, then (once it is out) the
  // access log and the console.
  void Refuse(int status, const std::string& reason);
  // Reads into buffer until the head is complete or bad, the client stops
  // or closes, the buffer is full, or the head's time is up (timedOut:
  // its deadline, or a read time-out before it).
  HeadStatus ReadHead(std::string& buffer, RequestHead& head, bool& timedOut);
  // After a reply sent before the request was read whole: ends the
  // sending side, then reads and drops what the client still sends
  // (kLingerBytes, the lingerMs setting at most) until it closes. Closing
  // with its bytes unread would reset the connection, and a reset can
  // reach the client before the reply does, or end its sending before it
  // reads. Runs outside the connection slots (ServerContext::BeginLinger).
  void Linger();
  // Leaves the context's list of live sockets, then closes.
  void CloseSocket();

  std::unique_ptr<TAsyncSocket> socket_;
  ServerContext& context_;
  HttpRequest request_;
  HttpResponse response_;
  bool lingering_ = false;  // its slot given back to read on after the reply
};

}  // namespace dovemark::server
