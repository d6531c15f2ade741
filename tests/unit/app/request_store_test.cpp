// The store of inspected exchanges: what it keeps within its count and byte budget,
// in which order it lists them, its filters and its cursor.
#include <gtest/gtest.h>

#include "app/operate/inspect/request_store.hpp"

namespace quillmoth::app {
namespace {

using Ptr = RequestStore::Ptr;

Ptr exchange(std::string tunnel, std::string method, std::string target, int status, std::string body = {}) {
  auto e = std::make_shared<inspect::Exchange>();
  e->tunnel = std::move(tunnel);
  e->method = std::move(method);
  e->target = std::move(target);
  e->host = "app.example";
  e->status = status;
  e->request_body.kept = body;
  e->request_body.size = body.size();
  e->response_headers = {{"Content-Type", "application/json"}};
  return e;
}

std::vector<uint64_t> ids(const RequestStore::Page& p) {
  std::vector<uint64_t> out;
  for (const auto& e : p.items) out.push_back(e->id);
  return out;
}

TEST(RequestStore, KeepsTheNewestWithinCountAndBytes) {
  RequestStore by_count({.max_exchanges = 3, .max_bytes = 1 << 30});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(by_count.Put(exchange("web", "GET", "/" + std::to_string(i), 200)));
  EXPECT_EQ(ids(by_count.List({}, std::nullopt, 10)), (std::vector<uint64_t>{5, 4, 3}));
  EXPECT_EQ(by_count.dropped(), 2u);

  // Bodies of 10 KiB against a 35 KiB budget: three fit with their records.
  const std::string body(10 << 10, 'x');
  RequestStore by_bytes({.max_exchanges = 1000, .max_bytes = 35 << 10});
  for (int i = 0; i < 6; ++i) by_bytes.Put(exchange("web", "POST", "/hook", 200, body));
  EXPECT_EQ(by_bytes.size(), 3u);
  EXPECT_LE(by_bytes.bytes(), 35u << 10);
  EXPECT_EQ(by_bytes.dropped(), 3u);

  // An exchange that grows at a later update is counted again, and the oldest go.
  RequestStore growing({.max_exchanges = 1000, .max_bytes = 35 << 10});
  auto first = exchange("web", "POST", "/a", 0);
  growing.Put(first);
  growing.Put(exchange("web", "POST", "/b", 0, body));
  growing.Put(exchange("web", "POST", "/c", 0, body));
  EXPECT_EQ(growing.size(), 3u);
  auto last = growing.Find(3);
  last->response_body.kept = body + body;
  EXPECT_TRUE(growing.Put(last));
  EXPECT_EQ(growing.Find(1), nullptr);
  EXPECT_EQ(growing.Find(2), nullptr);
  EXPECT_LE(growing.bytes(), 35u << 10);
  // A dropped exchange the observer still updates stays out.
  EXPECT_FALSE(growing.Put(first));
  EXPECT_EQ(growing.Find(first->id), nullptr);
}

// Everything a record holds counts: trailers as much as headers, and a dropped record
// that an observer still fills until its last update.
TEST(RequestStore, CountsTrailersAndRecordsStillBeingFilled) {
  const std::string big(62 << 10, 't');
  auto plain = exchange("web", "POST", "/a", 200);
  const uint64_t without = Footprint(*plain);
  plain->request_trailers = {{"X-Pad", big}};
  plain->response_trailers = {{"X-Pad", big}};
  EXPECT_GE(Footprint(*plain), without + 2 * big.size());

  // 100 records of 124 KiB of trailers within 1 MiB: about 8 kept, the budget held.
  RequestStore trailers({.max_exchanges = 1000, .max_bytes = 1 << 20});
  for (int i = 0; i < 100; ++i) {
    auto e = exchange("web", "POST", "/t", 200);
    e->request_trailers = {{"X-Pad", big}};
    e->response_trailers = {{"X-Pad", big}};
    trailers.Put(e);
  }
  EXPECT_LE(trailers.bytes(), 1u << 20);
  EXPECT_LE(trailers.size(), 8u);

  // An open record pushed out by a newer one is no longer listed but still counted
  // while it grows, and no longer once its observer is done with it (or gone).
  RequestStore s({.max_exchanges = 1, .max_bytes = 1 << 30});
  auto open = exchange("web", "GET", "/slow", 0);
  EXPECT_TRUE(s.Put(open, false));
  EXPECT_TRUE(s.Put(exchange("web", "GET", "/next", 200)));
  EXPECT_EQ(s.Find(open->id), nullptr);
  const uint64_t before = s.bytes();
  open->response_body.kept = std::string(64 << 10, 'b');
  EXPECT_FALSE(s.Put(open, false));
  EXPECT_GE(s.bytes(), before + (64 << 10));
  EXPECT_FALSE(s.Put(open, true));
  EXPECT_EQ(s.bytes(), Footprint(*s.Find(2)));

  auto abandoned = exchange("web", "GET", "/gone", 0);
  s.Put(abandoned, false);
  abandoned->response_body.kept = std::string(64 << 10, 'b');
  s.Put(abandoned, false);
  s.Put(exchange("web", "GET", "/after", 200));
  EXPECT_GT(s.bytes(), 64u << 10);
  abandoned.reset();  // the observer let go without a last update
  s.Put(exchange("web", "GET", "/later", 200));
  EXPECT_EQ(s.bytes(), Footprint(*s.Find(5)));
}

TEST(RequestStore, NewestAloneStaysEvenOverTheBudget) {
  RequestStore s({.max_exchanges = 10, .max_bytes = 1024});
  s.Put(exchange("web", "POST", "/a", 200, std::string(4096, 'a')));
  s.Put(exchange("web", "POST", "/b", 200, std::string(4096, 'b')));
  EXPECT_EQ(ids(s.List({}, std::nullopt, 10)), (std::vector<uint64_t>{2}));
}

TEST(RequestStore, FiltersAndCursor) {
  RequestStore s;
  s.Put(exchange("web", "GET", "/index.html", 200));                      // 1
  s.Put(exchange("api", "POST", "/hooks/stripe", 500, R"({"type":"invoice.paid"})"));  // 2
  s.Put(exchange("web", "post", "/login", 302));                          // 3
  s.Put(exchange("api", "GET", "/health", 204));                          // 4
  s.Put(exchange("web", "GET", "/missing", 404));                         // 5
  s.Put(exchange("api", "POST", "/hooks/github", 0));                     // 6: no answer yet

  struct Case {
    const char* name;
    ExchangeFilter f;
    std::vector<uint64_t> want;
  } cases[] = {
      {"all", {}, {6, 5, 4, 3, 2, 1}},
      {"tunnel", {.tunnel = "api"}, {6, 4, 2}},
      {"method without case", {.method = "POST"}, {6, 3, 2}},
      {"status class", {.status_class = 2}, {4, 1}},
      {"5xx", {.status_class = 5}, {2}},
      {"text in path", {.text = "HOOKS"}, {6, 2}},
      {"text in kept body", {.text = "invoice.paid"}, {2}},
      {"text in a header", {.text = "application/json"}, {6, 5, 4, 3, 2, 1}},
      {"text as status", {.text = "404"}, {5}},
      {"all at once", {.tunnel = "api", .method = "post", .status_class = 5, .text = "stripe"}, {2}},
      {"nothing", {.tunnel = "nope"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(s.List(c.f, std::nullopt, 100)), c.want) << c.name;

  // Pages of two, following the cursor, see every match once, newest first.
  std::vector<uint64_t> seen;
  std::optional<uint64_t> cursor;
  int pages = 0;
  do {
    auto page = s.List({.tunnel = "web"}, cursor, 2);
    for (uint64_t id : ids(page)) seen.push_back(id);
    cursor = page.next_cursor;
    ++pages;
  } while (cursor);
  EXPECT_EQ(seen, (std::vector<uint64_t>{5, 3, 1}));
  EXPECT_EQ(pages, 2);
}

TEST(RequestStore, StatusClassText) {
  EXPECT_EQ(ParseStatusClass("2xx"), 2);
  EXPECT_EQ(ParseStatusClass("5XX"), 5);
  for (const char* bad : {"", "2", "200", "6xx", "0xx", "2xxx", "x2x"}) EXPECT_FALSE(ParseStatusClass(bad)) << bad;
}

}  // namespace
}  // namespace quillmoth::app
