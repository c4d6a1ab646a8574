#pragma once
// The WebSocket session of /api/events: the server's events, one message each, to an
// authenticated page. Instantiated for PlainStream and TlsStream.

#include <memory>
#include <optional>
#include <string>

#include "server/net.h"

namespace lexaro::server {

// Accepts the upgrade `req` on `stream` and sends events until either side closes; a remote page's
// socket closes with its session (`session_key`, none for this machine).
template <class Stream>
void start_websocket_session(std::shared_ptr<Core> core, Stream&& stream, SlotHold slot,
                             std::optional<std::string> session_key, Request req);

extern template void start_websocket_session<PlainStream>(std::shared_ptr<Core>, PlainStream&&, SlotHold,
                                                          std::optional<std::string>, Request);
extern template void start_websocket_session<TlsStream>(std::shared_ptr<Core>, TlsStream&&, SlotHold,
                                                        std::optional<std::string>, Request);

}  // namespace lexaro::server
