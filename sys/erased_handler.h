#pragma once
// A move-only completion handler of signature void(std::error_code), type-erased so that it can wait in a
// container until something completes it; completion is posted to the handler's own executor.
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

namespace mk {

class ErasedHandler {
 public:
  virtual ~ErasedHandler() = default;
  virtual void complete(std::error_code ec) = 0;

  template <typename H>
  static std::unique_ptr<ErasedHandler> make(H&& handler);
};

namespace detail {
template <typename H>
struct ErasedHandlerHolder final : ErasedHandler {
  explicit ErasedHandlerHolder(H&& h) : handler(std::move(h)) {}
  void complete(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  H handler;
};
}  // namespace detail

template <typename H>
std::unique_ptr<ErasedHandler> ErasedHandler::make(H&& handler) {
  return std::make_unique<detail::ErasedHandlerHolder<std::decay_t<H>>>(std::move(handler));
}

}  // namespace mk
