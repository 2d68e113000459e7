/*
 * Creates TCP sockets that programs started later do not inherit.
 */
#include "app/app/network/close_on_exec.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace torvi::network {

void open_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                        boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  // `assign` takes the descriptor over only when it succeeds, so after a failure it has to be
  // closed here or it would leak.
  if (ec) ::close(fd);
}

void set_close_on_exec(boost::asio::ip::tcp::socket& socket) {
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
}

}  // namespace torvi::network
