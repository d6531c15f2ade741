#include "tunnel/inspection.hpp"

#include "inspect/http_observer.hpp"

namespace quillmoth::tunnel {
namespace {

class HttpPipeObserver final : public net::PipeObserver {
 public:
  HttpPipeObserver(std::shared_ptr<inspect::ExchangeSink> sink, uint64_t connection_id)
      : http_(connection_id, std::move(sink)) {}

  void Moved(bool a_to_b, std::span<const uint8_t> bytes) override {
    a_to_b ? http_.Request(bytes) : http_.Response(bytes);
  }
  void Ended(bool a_to_b) override { a_to_b ? http_.RequestEnded() : http_.ResponseEnded(); }

 private:
  inspect::HttpObserver http_;
};

}  // namespace

std::unique_ptr<net::PipeObserver> ObserveConnection(const std::shared_ptr<inspect::ExchangeSink>& sink,
                                                     uint64_t connection_id) {
  if (!sink) return nullptr;
  return std::make_unique<HttpPipeObserver>(sink, connection_id);
}

}  // namespace quillmoth::tunnel
