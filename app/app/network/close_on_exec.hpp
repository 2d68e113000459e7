// The program's sockets, close-on-exec, which Asio does not make them: a
// program the process starts (the browser's opener, a browser it leaves
// running) would otherwise hold a listener's port, or a connection, after
// the program's end.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace torvi::network {

// Opens `acceptor` for `protocol` as acceptor.open does, with a socket
// close-on-exec from its creation.
void open_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                        boost::system::error_code& ec);

// Marks an accepted connection close-on-exec. Asio accepts without
// SOCK_CLOEXEC; a program started in the moment between closes every
// descriptor above 2 itself.
void set_close_on_exec(boost::asio::ip::tcp::socket& socket);

}  // namespace torvi::network
