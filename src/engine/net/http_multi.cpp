#include "engine/net/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "engine/base/constants.h"
#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/net/http_request.h"
#include "engine/net/token_bucket.h"

namespace gf {

using namespace net;

namespace {

// How long the loop sleeps at most when nothing happens: time-outs are checked this often.
constexpr auto IDLE_TICK = std::chrono::milliseconds(100);

// Kept connections or streams that broke before a byte of the answer, in one mode, before
// the next mode is tried: a few are ordinary (a server closes idle connections; a busy one
// refuses streams), many say the server mishandles them.
constexpr int TROUBLE_LIMIT = 3;
// Tries of one hop that a broken kept connection or stream costs nothing.
constexpr int MAX_FREE_RETRIES = 4;

// What a kept connection or a stream that broke says; nothing else counts.
bool is_connection_break(CURLcode code) {
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Wakes a waiting curl_multi_poll from whichever thread requests the stop.
struct Wake {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

}  // namespace

struct HttpMulti::Impl {
  Multi multi;
  std::stop_token stop;
  std::optional<std::stop_callback<Wake>> wake;  // destroyed before the multi handle
  std::map<std::size_t, std::unique_ptr<Get>> gets;
  std::shared_ptr<TokenBucket> rate;
  std::atomic<bool> woken{false};
  ConnectionMode mode = FRESH_CONNECTIONS ? ConnectionMode::Fresh : ConnectionMode::Kept;
  int trouble = 0;                   // breaks seen in this mode
  std::set<std::string> multiplexed;  // origins that answered over HTTP/2
  std::map<std::string, std::string> protocols;  // by origin, the protocol told
  long host_limit = 0;                           // CURLMOPT_MAX_HOST_CONNECTIONS as set
  std::map<std::string, std::array<unsigned, 2>> lane_epochs;  // by origin: breaks seen on each lane
  std::function<void(const std::string&)> notice;
  std::function<void(const std::string&, const std::string&)> protocol_told;

  // Pauses every GET while the bandwidth limit is in debt and lets them go on once it is
  // paid. Returns how long the pause still lasts.
  Clock::duration throttle() {
    if (!rate) return Clock::duration::zero();
    const auto now = Clock::now();
    const auto wait = rate->wait(now);
    if (wait > Clock::duration::zero()) {
      for (auto& [key, g] : gets) {
        if (g->paused_at) continue;
        curl_easy_pause(g->easy.get(), CURLPAUSE_RECV);
        g->paused_at = now;
      }
      return wait;
    }
    // Resuming may hand over data at once (the write callback runs inside the call), so
    // every flag is cleared before the first resumes.
    std::vector<CURL*> resume;
    for (auto& [key, g] : gets) {
      if (!g->paused_at) continue;
      g->resume_clocks(now - *g->paused_at);
      g->paused_at.reset();
      resume.push_back(g->easy.get());
    }
    for (CURL* e : resume) curl_easy_pause(e, CURLPAUSE_CONT);
    return Clock::duration::zero();
  }

  // A handle paused by us is not handed on: a later request must not start paused.
  static void give_back(Get& g) {
    if (g.paused_at || g.own_handle) g.easy.reset();
    give_back_handle(std::move(g.easy), g.limits.trust);
  }

  // Two connections per server while every GET in flight rides HTTP/2 (see lane_for): its
  // streams share them, and a connection the server retires (a GOAWAY after so many
  // requests) is followed by a new connection or two rather than one per GET that waited.
  // Otherwise as many as there are HTTP/1.1 transfers at once.
  void fit_host_limit() {
    bool all_multiplexed = mode == ConnectionMode::Kept;
    for (const auto& [key, g] : gets)
      if (all_multiplexed && multiplexed.count(g->origin) == 0) all_multiplexed = false;
    const long limit = all_multiplexed ? 2L : static_cast<long>(std::max(DOWNLOAD_CONNECTIONS, 6));
    if (limit == host_limit) return;
    host_limit = limit;
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, limit);
  }

  // Says once per server, and again when it changes, which protocol its answers came in.
  void tell_protocol(const std::string& origin, long version) {
    const char* name = version == CURL_HTTP_VERSION_2_0 ? "HTTP/2"
                       : version == CURL_HTTP_VERSION_1_1 ? "HTTP/1.1"
                       : version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0"
                                                         : nullptr;
    if (!name) return;
    auto& told = protocols[origin];
    if (told == name) return;
    told = name;
    if (protocol_told) protocol_told(without_credentials(origin), told);
  }

  // A server that multiplexes over https gets two connections, each GET put on the one
  // with fewer GETs: one TCP connection's window holds a long line to a fraction of its
  // pace, and two double it while costing the server one more connection a player, not one
  // a file. Until the server has answered over HTTP/2 every GET waits for the first
  // connection. A lane's connection is up once a GET sent since its last break has
  // connected; until then only one GET (the one opening it) waits for it, as libcurl would
  // open a connection for each GET that waits on a lane with none up.
  int lane_for(const Get& g) const {
    if (mode != ConnectionMode::Kept || g.origin.rfind("https://", 0) != 0) return 0;
    const std::string& origin = g.origin;
    if (multiplexed.count(origin) == 0) return 0;
    std::size_t on[2] = {0, 0};
    bool up[2] = {false, false}, opening[2] = {false, false};
    for (const auto& [key, other] : gets) {
      if (other.get() == &g || other->origin != origin) continue;
      ++on[other->lane];
      if (other->lane_epoch != lane_epoch(origin, other->lane)) continue;
      if (other->connected)
        up[other->lane] = true;
      else
        opening[other->lane] = true;
    }
    const bool takes[2] = {up[0] || !opening[0], up[1] || !opening[1]};
    if (takes[0] && takes[1]) return on[1] < on[0] ? 1 : 0;
    return takes[1] && !takes[0] ? 1 : 0;
  }

  // A connection broke (or its server retired it) under `g`: its lane has none up until a
  // GET sent after this connects.
  void lane_broke(const Get& g) {
    unsigned& epoch = lane_epochs[g.origin][g.lane];
    if (g.lane_epoch == epoch) ++epoch;
  }

  // The breaks seen so far on `origin`'s connection `lane`.
  unsigned lane_epoch(const std::string& origin, int lane) const {
    const auto it = lane_epochs.find(origin);
    return it == lane_epochs.end() ? 0 : it->second[lane];
  }

  void add(Get& g) {
    g.new_hop();
    g.rate = rate.get();
    g.mode = mode;
    g.origin = origin_of(g.url);
    g.lane = lane_for(g);
    g.lane_epoch = lane_epoch(g.origin, g.lane);
    configure_request(g);
    fit_host_limit();
    const CURLMcode rc = curl_multi_add_handle(multi.get(), g.easy.get());
    if (rc != CURLM_OK) throw std::runtime_error(std::string("HTTP client failed: ") + curl_multi_strerror(rc));
  }

  void drop(std::size_t key) {
    const auto it = gets.find(key);
    if (it == gets.end()) return;
    curl_multi_remove_handle(multi.get(), it->second->easy.get());
    give_back(*it->second);
    gets.erase(it);
  }

  // Moves to the next mode once too many kept connections or streams broke in this one:
  // from HTTP/2 to HTTP/1.1 (when the breaks were on HTTP/2), then to a fresh connection
  // per request.
  void count_trouble(bool on_http2) {
    if (mode == ConnectionMode::Fresh || ++trouble < TROUBLE_LIMIT) return;
    trouble = 0;
    if (mode == ConnectionMode::Kept && on_http2) {
      leave_http2("HTTP/2 streams kept breaking: using HTTP/1.1 from now on");
    } else {
      mode = ConnectionMode::Fresh;
      stop_multiplexing();
      tell("kept connections kept breaking: a new connection for every file from now on");
    }
  }

  void leave_http2(const std::string& why) {
    mode = ConnectionMode::KeptHttp1;
    stop_multiplexing();
    tell(why);
  }

  // GETs started before the change still ask for HTTP/2, and libcurl (7.88) takes a server
  // that once multiplexed for one that always will: such a GET would be sent on an HTTP/1.1
  // connection another GET is still reading, and the two answers would be read as each
  // other's. With multiplexing off no GET ever joins a connection in use.
  void stop_multiplexing() {
    multiplexed.clear();
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  }

  void tell(const std::string& text) {
    if (notice) notice(text);
  }

  // A hop ended. A redirect starts the next hop and reports nothing, and so does a hop
  // tried again because its kept connection or stream broke; anything else ends the GET.
  void hop_ended(Get& g, CURLcode code, std::vector<Done>& done) {
    long version = 0;
    long connects = 0;
    curl_easy_getinfo(g.easy.get(), CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(g.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
    curl_multi_remove_handle(multi.get(), g.easy.get());
    const std::string origin = origin_of(g.url);
    // A GET that broke before its answer has no version of its own: one to a server that
    // multiplexes went out as a stream.
    const bool on_http2 = version == CURL_HTTP_VERSION_2_0 || code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM ||
                          (version == 0 && g.mode == ConnectionMode::Kept && multiplexed.count(origin) > 0);
    if (on_http2 && g.head.status != 0 && mode == ConnectionMode::Kept) multiplexed.insert(origin);
    // A server that multiplexed and now answers over HTTP/1.1 too (mixed machines behind one
    // name) is asked over HTTP/1.1 alone, for the reason stop_multiplexing gives.
    if (!on_http2 && g.head.status != 0 && mode == ConnectionMode::Kept && multiplexed.count(origin) > 0)
      leave_http2("the server answers over HTTP/2 and HTTP/1.1: using HTTP/1.1 from now on");
    if (g.head.status != 0) tell_protocol(origin, version);
    const bool reused = connects == 0;
    // A kept connection that served its request well: breaks now and then are no sign of a
    // server that mishandles them.
    if (code == CURLE_OK && (reused || on_http2) && trouble > 0) --trouble;
    if (is_connection_break(code) && !g.error && !g.stalled && !g.slow && (reused || on_http2)) {
      count_trouble(on_http2);
      lane_broke(g);
      // Nothing of the answer arrived: the request is simply sent again.
      if (g.bytes == 0 && g.free_retries < MAX_FREE_RETRIES) {
        ++g.free_retries;
        if (g.paused_at) {
          // Paused by the bandwidth limit while it waited: the next try must not start paused.
          curl_easy_pause(g.easy.get(), CURLPAUSE_CONT);
          g.paused_at.reset();
        }
        try {
          add(g);
          return;
        } catch (...) {
          GetFailure f;
          f.error = std::current_exception();
          done.push_back({g.key, std::move(f)});
          give_back(g);
          gets.erase(g.key);
          return;
        }
      }
    }
    if (g.stopped_at_head && is_redirect(g.head.status) && !g.error && !g.stalled && !g.slow) {
      try {
        g.url = redirect_target(g);
        ++g.redirects;
        add(g);
        return;
      } catch (const NetworkError&) {
        GetFailure f;
        f.error = std::current_exception();
        f.cause = "bad redirect";
        done.push_back({g.key, std::move(f)});
        give_back(g);
        gets.erase(g.key);
        return;
      }
    }
    done.push_back({g.key, classify(code, g)});
    give_back(g);
    gets.erase(g.key);
  }

  void collect(std::vector<Done>& done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      const CURLcode code = msg->data.result;
      hop_ended(*static_cast<Get*>(priv), code, done);
    }
  }

  // Time-outs that curl doesn't see: silence for the whole time-out, and the slow drip.
  void check_clocks(std::vector<Done>& done) {
    const auto now = Clock::now();
    std::vector<Get*> ended;
    for (auto& [key, g] : gets) {
      if (g->paused_at) continue;  // its clocks stand still
      // Waiting for a connection: making one has curl's own time limit, and a GET queued
      // behind a connection the server is retiring waits for that one's streams, which
      // have clocks of their own. Its clocks start once it has a connection.
      if (!g->connected) continue;
      if (now - g->last_activity >= std::chrono::seconds(g->limits.timeout_s)) {
        g->stalled = true;
      } else if (g->limits.slow_window_s > 0) {
        const auto window = std::chrono::seconds(g->limits.slow_window_s);
        auto& s = g->samples;
        if (now - s.back().first >= window / 10) s.emplace_back(now, g->bytes);
        while (s.size() >= 2 && s[1].first <= now - window) s.pop_front();
        const std::uint64_t needed = g->limits.slow_min_rate * static_cast<std::uint64_t>(g->limits.slow_window_s);
        if (s.front().first <= now - window && g->bytes - s.front().second < needed) g->slow = true;
      }
      if (g->stalled || g->slow) ended.push_back(g.get());
    }
    for (Get* g : ended) hop_ended(*g, CURLE_OPERATION_TIMEDOUT, done);
  }
};

HttpMulti::HttpMulti(std::stop_token stop) : impl_(std::make_unique<Impl>()) {
  impl_->multi.reset(curl_multi_init());
  if (!impl_->multi) throw std::runtime_error("HTTP client set-up failed");
  CURLM* m = impl_->multi.get();
  curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, 100L);
  impl_->fit_host_limit();
  impl_->stop = stop;
  impl_->wake.emplace(stop, Wake{impl_->multi.get()});
}

HttpMulti::~HttpMulti() {
  impl_->wake.reset();
  while (!impl_->gets.empty()) impl_->drop(impl_->gets.begin()->first);
}

void HttpMulti::start(std::size_t key, const std::string& url, const GetLimits& limits, std::uint64_t range_from,
                      HeadFn on_head, DataFn on_data) {
  begin(key, url, limits, range_from, std::nullopt, std::move(on_head), std::move(on_data));
}

void HttpMulti::begin(std::size_t key, const std::string& url, const GetLimits& limits, std::uint64_t range_from,
                      std::optional<std::uint64_t> range_last, HeadFn on_head, DataFn on_data) {
  auto g = std::make_unique<Get>();
  g->key = key;
  g->first_url = g->url = url;
  g->limits = limits;
  if (g->limits.timeout_s <= 0) g->limits.timeout_s = 1;
  g->range_from = range_from;
  g->range_last = range_last;
  g->on_head = on_head ? std::move(on_head) : [](const HttpHead&) {};
  g->on_data = on_data ? std::move(on_data) : [](const char*, std::size_t) {};
  if (impl_->rate && g->limits.trust.ca_file.empty()) {
    g->easy = take_limited_handle(impl_->rate->rate());
    g->own_handle = true;
  } else {
    g->easy = take_handle(g->limits.trust);
  }
  Get& ref = *g;
  impl_->gets[key] = std::move(g);
  try {
    impl_->add(ref);
  } catch (...) {
    Impl::give_back(ref);
    impl_->gets.erase(key);
    throw;
  }
}

void HttpMulti::start_range(std::size_t key, const std::string& url, const GetLimits& limits, std::uint64_t first,
                            std::uint64_t last, HeadFn on_head, DataFn on_data) {
  begin(key, url, limits, first, last, std::move(on_head), std::move(on_data));
}

void HttpMulti::abort(std::size_t key) { impl_->drop(key); }

void HttpMulti::wake() {
  impl_->woken = true;
  curl_multi_wakeup(impl_->multi.get());
}

void HttpMulti::limit_rate(std::shared_ptr<TokenBucket> bucket) {
  impl_->rate = std::move(bucket);
  for (auto& [key, g] : impl_->gets) g->rate = impl_->rate.get();
}

std::size_t HttpMulti::running() const { return impl_->gets.size(); }

bool HttpMulti::multiplexes(const std::string& url) const {
  return impl_->mode == ConnectionMode::Kept && impl_->multiplexed.count(origin_of(url)) > 0;
}

bool HttpMulti::may_multiplex(const std::string& url) const {
  if (impl_->mode != ConnectionMode::Kept || !has_http2()) return false;
  const std::string origin = origin_of(url);
  if (origin.rfind("https://", 0) != 0) return false;
  const auto told = impl_->protocols.find(origin);
  return told == impl_->protocols.end() || told->second == "HTTP/2";
}

void HttpMulti::on_notice(std::function<void(const std::string&)> notice) { impl_->notice = std::move(notice); }

void HttpMulti::on_protocol(std::function<void(const std::string& origin, const std::string& protocol)> told) {
  impl_->protocol_told = std::move(told);
}

std::vector<HttpMulti::Done> HttpMulti::run(std::optional<Clock::time_point> until) {
  std::vector<Done> done;
  for (;;) {
    if (impl_->stop.stop_requested()) throw Stopped();
    const auto throttled = impl_->throttle();
    int still = 0;
    const CURLMcode rc = curl_multi_perform(impl_->multi.get(), &still);
    if (rc != CURLM_OK) throw std::runtime_error(std::string("HTTP client failed: ") + curl_multi_strerror(rc));
    impl_->collect(done);
    impl_->check_clocks(done);
    if (impl_->stop.stop_requested()) throw Stopped();
    if (!done.empty() || impl_->woken.exchange(false)) return done;
    const auto now = Clock::now();
    if (until && now >= *until) return done;
    if (!until && impl_->gets.empty()) return done;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_TICK);
    if (throttled > Clock::duration::zero())
      wait = std::min(wait, std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(throttled)));
    if (until) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
    curl_multi_poll(impl_->multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace gf
