#pragma once
// The Streamable HTTP transport: one POST per message to the server's URL on
// the helper's shared HTTP client, the answer taken from a JSON body, a JSON
// batch or an event stream read as it arrives. It carries the server's
// "Mcp-Session-Id" and negotiated "MCP-Protocol-Version" on later requests,
// answers requests the server sends inside an event stream, and reports a
// 404 to a request that carried a session as the session-expired error.
//
// Lifetime: the transport shares the HTTP client. No process and no
// open stream is kept between messages; Alive is always true. Close sends
// nothing to the server (the session is abandoned); it ends the calls still
// waiting and the replies still being posted, and waits for them.
//
// Thread safety: Call and Notify may run from several threads at once; each
// is its own HTTP exchange.
//
// Time-outs: requests have no time limit of their own (the client's overall
// limit is switched off per request); the caller's context bounds them, and
// Call and Notify raise Cancelled when it ends first. A reply to a server's
// request is bounded by kReplyLimit.
//
// Resources: replies to a server's requests go through a small bounded queue
// (reply_queue.h) with two senders per transport; a flood of requests slows
// the stream it arrives in rather than taking threads and descriptors from
// other jobs. Answers are kept as the text they arrived as (rpc.h).

#include <map>
#include <memory>
#include <string>

#include "engine/http_client.h"
#include "mcp/transport.h"

namespace lumivar {

// A JSON answer is read whole up to this size.
inline constexpr size_t kMaxJSONAnswer = size_t{64} << 20;
inline constexpr Duration kReplyLimit = std::chrono::seconds(30);

// url and headers with their variables already expanded; answer replies to
// the server's own requests.
std::unique_ptr<mcpTransport> openHttpTransport(std::shared_ptr<HttpTransport> client,
                                                std::string url,
                                                std::map<std::string, std::string> headers,
                                                AnswerServer answer);

}  // namespace lumivar
