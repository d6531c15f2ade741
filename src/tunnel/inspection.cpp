#include "tunnel/inspection.hpp"

#include <optional>

#include "inspect/http_observer.hpp"

namespace quillmoth::tunnel {
namespace {

// Runs inside the pipe: an exception from the observing (memory, a sink's fault) ends
// the observing of this connection, never the pipe, the tunnel or the process.
class HttpPipeObserver final : public net::PipeObserver {
 public:
  HttpPipeObserver(std::shared_ptr<inspect::ExchangeSink> sink, uint64_t connection_id) {
    http_.emplace(connection_id, std::move(sink));
  }

  void Moved(bool a_to_b, std::span<const uint8_t> bytes) override {
    guarded([&] { a_to_b ? http_->Request(bytes) : http_->Response(bytes); });
  }
  void Ended(bool a_to_b) override {
    guarded([&] { a_to_b ? http_->RequestEnded() : http_->ResponseEnded(); });
  }

 private:
  template <typename F>
  void guarded(F&& f) {
    if (!http_) return;
    try {
      f();
    } catch (...) {
      give_up();
    }
  }
  // Its open records end as at a close; the bytes flow on unobserved.
  void give_up() { http_.reset(); }

  std::optional<inspect::HttpObserver> http_;
};

}  // namespace

std::unique_ptr<net::PipeObserver> ObserveConnection(const std::shared_ptr<inspect::ExchangeSink>& sink,
                                                     uint64_t connection_id) {
  if (!sink) return nullptr;
  return std::make_unique<HttpPipeObserver>(sink, connection_id);
}

}  // namespace quillmoth::tunnel
