// The verified update download: a fresh update check, the release file
// streamed into an anonymous temporary file while it is counted and hashed,
// and only the verified file handed to the browser. One download at a time;
// the reply's body holds the download lock and the file until it is sent or
// the browser goes away. A browser that goes away during the fetch stops it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app/handlers/route_table.hpp"

namespace torvi::handlers {

// GET /api/update/download?version=: the offered release file as an attachment.
boost::asio::awaitable<Reply> get_update_download(RouteCall& call);

}  // namespace torvi::handlers
