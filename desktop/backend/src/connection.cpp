#include "tessel/backend/connection.hpp"

namespace tessel::backend {

boost::asio::awaitable<Result<std::monostate>> start_connection(std::shared_ptr<Backend> backend,
                                                                std::string symbol) {
    // The relay transports are not joined to the window yet; say so rather than pretend.
    (void)backend;
    co_return Error{"Cannot connect to " + symbol +
                    ": market data connections are not available in this build yet"};
}

}  // namespace tessel::backend
