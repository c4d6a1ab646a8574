#pragma once
// The HTTP session: one connection's requests, read, checked at the gate, routed and answered,
// until it closes or becomes a WebSocket. Instantiated for PlainStream and TlsStream.

#include <memory>

#include "server/net.h"

namespace lexaro::server {

// Serves `stream` (connected, past its TLS handshake) from `peer`; the session holds `slot`.
template <class Stream>
void start_http_session(std::shared_ptr<Core> core, Stream&& stream, tcp::endpoint peer, SlotHold slot,
                        bool peer_local);

extern template void start_http_session<PlainStream>(std::shared_ptr<Core>, PlainStream&&, tcp::endpoint,
                                                     SlotHold, bool);
extern template void start_http_session<TlsStream>(std::shared_ptr<Core>, TlsStream&&, tcp::endpoint,
                                                   SlotHold, bool);

}  // namespace lexaro::server
