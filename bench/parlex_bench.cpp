// Latency of the RPC layer over the host transport between two processes, next to a raw
// SOCK_SEQPACKET ping-pong between the same two processes with the same message sizes.
//
// The binary starts a copy of itself as the peer ("parlex_bench peer <fd> <cpu>"), handing it one
// end of a socketpair for the raw ping-pong. Each process runs a service in a private runtime
// directory, so that every message is measured in the direction the track protocol sends it:
//  - requests: this process holds a proxy to a track object in the peer's service;
//  - the "getBuffer" callback and the events: the peer holds a proxy to a track object in this
//    process's service, and this process sends through the object that proxy created.
// A third variant of each case does the same parcel work inside this process with no socket,
// which separates what the RPC layer and the records cost from what the transport costs.
//
// Every call is timed on its own with the steady clock: the benchmark's time is the mean, and
// the median and p99 are counters. A table at the end pools all repetitions and compares each
// case with its raw twin. Thread wake-ups are counted as the context switches of every thread of
// both processes (from /proc), before and after the timed calls. Allocations are counted the
// same way on both sides: each process replaces operator new with a counting one
// (AllocationCounter.cpp), switched on only around the timed calls; the peer's is switched
// through the raw channel.
//
// The whole track path (TrackPath.h) runs beside these cases in the same two processes: a
// facade's play() to the other process's player and back, and a player's getData pull through
// the server from the other process's application.
//
// Besides Google Benchmark's flags the binary takes --pin=none|same|split, which places the two
// processes on CPUs (see "Where the two processes run"); scripts/bench.sh holds the flags behind
// BENCHMARKS.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <orv/AudioServerImpl.h>
#include <parlex/binder.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "Placement.h"
#include "TrackPath.h"
#include "common/RecordCodec.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using parlex::AndroidBuffer;
using parlex::AndroidParcel;

// Each process publishes one service; the peer's holds the track that requests go to, ours the
// track whose events and callbacks go to the peer.
const char* const kPeerService = "parlex-bench-peer";
const char* const kMainService = "parlex-bench-main";
const char* const kObjectType = "ZEMAudioTrack";
const char* const kPeerArgument = "peer";

// What the server asks for when the player wants 16 KiB or more.
constexpr int kBufferBytes = 12288;
constexpr long long kSourceId = 7340033;
constexpr long long kReplySourceId = 42;

// Timed calls per repetition, and untimed ones before them so that pool threads exist and caches
// and allocators have settled.
constexpr benchmark::IterationCount kCalls = 5000;
// Tracks without a source registered beside the one that plays, for "track/getData/bare".
constexpr size_t kBareTracks = 100000;
constexpr int kWarmupCalls = 500;

// Larger than any message of these cases; a raw record that would not fit is an error.
constexpr size_t kRawBufferBytes = 64 * 1024;

constexpr std::chrono::seconds kStartupTimeout(10);
constexpr std::chrono::seconds kExitTimeout(10);

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// ---- Records the track protocol sends, filled the way a real application fills them ----

orv::ZEMAudioSourceV4 makeSource() {
    orv::ZEMAudioSourceV4 source;
    source.type = orv::kSourceTypeUrl;
    source.setUrl(
        "https://media.example.com/content/7f3c2a9e-5b1d-4e8a-9c47-1d2e3f4a5b6c/"
        "master.m3u8?session=0b9d7c1e2f3a4b5c&quality=high");
    source.setClusterId("cluster-eu-west-3b");
    source.setPlaybackContextHeadersJSON(
        "{\"Authorization\":\"Bearer 4f1c2b3a9d8e7f6a5b4c3d2e1f0a9b8c\",\"X-Client\":\"bench\"}");
    source.param1 = 2;
    source.param2 = 1700000000000LL;
    source.param3 = 30000;
    source.param4 = 1;
    source.param7 = true;
    source.param9 = 3;
    source.param11 = 90000;
    source.param13 = 5;
    source.volumeGain = 0.8f;
    return source;
}

orv::MediaDescription makeDescription() {
    orv::DescriptionMap first;
    first.count = 4;
    first.pairs[0] = orv::DescriptionPair("title", "A Long Walk Home");
    first.pairs[1] = orv::DescriptionPair("artist", "The Examples");
    first.pairs[2] = orv::DescriptionPair("album", "Measured Latencies");
    first.pairs[3] = orv::DescriptionPair("duration", "245000");
    orv::DescriptionMap second;
    second.count = 2;
    second.pairs[0] = orv::DescriptionPair("contentType", "music");
    second.pairs[1] = orv::DescriptionPair("explicit", "false");
    return orv::MediaDescription("A Long Walk Home", orv::InterruptedBehavior(2), "The Examples",
                                 "https://img.example.com/art/512.jpg",
                                 orv::CaptionData("en", "captions.vtt"), first, second, true);
}

orv::MediaPlayerStateV2 makeState() {
    return orv::MediaPlayerStateV2(1500, 3, orv::MediaPlayerProtection("none", false), "vod");
}

// The size of the parcel that ProxyBase::call and ImplBase::event/callback build for these
// arguments: the object identifier, the method name, then the arguments.
template <typename... Args>
size_t requestBytes(const std::string& objectId, const std::string& method, const Args&... args) {
    AndroidParcel parcel;
    parcel.write(objectId);
    parlex::pack_impl(parcel, method, args...);
    return parcel->dataSize();
}

// ---- Raw ping-pong ----
//
// Every raw request opens with the size of the answer it wants (a uint32), so that the echo side
// needs no state. No request of the measured cases is shorter than that. Two sizes no reply can
// have are commands instead: they switch the peer's allocation count on and off around the timed
// calls, and the answer carries the count (a uint64).
constexpr uint32_t kStartCounting = 0xffffff01;
constexpr uint32_t kStopCounting = 0xffffff02;

void fillRawRequest(std::vector<uint8_t>& request, uint32_t replyBytes) {
    if (request.size() < sizeof(replyBytes)) {
        throw std::logic_error("raw request shorter than its reply-size prefix");
    }
    std::memcpy(request.data(), &replyBytes, sizeof(replyBytes));
}

// The peer's side: answers every record with as many bytes as it asks for, until the benchmark
// process closes its end.
void echoUntilClosed(int fd) {
    std::vector<uint8_t> in(kRawBufferBytes), out(kRawBufferBytes, 0x5a);
    while (true) {
        ssize_t n = ::recv(fd, in.data(), in.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A zero-length record is no request of ours: only the end of the connection.
        if (n <= 0) return;
        uint32_t replyBytes;
        if (static_cast<size_t>(n) < sizeof(replyBytes)) throw std::runtime_error("short request");
        std::memcpy(&replyBytes, in.data(), sizeof(replyBytes));
        if (replyBytes == kStartCounting || replyBytes == kStopCounting) {
            uint64_t count = 0;
            if (replyBytes == kStartCounting) {
                allocations::start();
            } else {
                count = allocations::stop();
            }
            if (::send(fd, &count, sizeof(count), MSG_NOSIGNAL) < 0) return;
            continue;
        }
        if (replyBytes > out.size()) throw std::runtime_error("raw reply too large");
        if (::send(fd, out.data(), replyBytes, MSG_NOSIGNAL) < 0) return;
    }
}

// The benchmark's side of one raw round trip; returns the size of the answer.
size_t rawRoundTrip(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>& answer) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        throw std::runtime_error(errnoText("raw send"));
    }
    ssize_t n;
    do {
        n = ::recv(fd, answer.data(), answer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::runtime_error(errnoText("raw recv"));
    return static_cast<size_t>(n);
}

// Switches the peer's allocation count on or off; returns what it counted (0 when switching on).
uint64_t commandPeerCount(int fd, uint32_t command) {
    std::vector<uint8_t> request(sizeof(command)), answer(sizeof(uint64_t) + 1);
    fillRawRequest(request, command);
    if (rawRoundTrip(fd, request, answer) != sizeof(uint64_t)) {
        throw std::runtime_error("the peer did not answer its allocation count");
    }
    uint64_t count;
    std::memcpy(&count, answer.data(), sizeof(count));
    return count;
}

// ---- The peer process ----

void bindTrackRequests(parlex::AndroidImpl& track) {
    track.bind("ping", [] { return 0; });
    track.bind("setZEMAudioSourceV4MediaDescription",
               [](orv::ZEMAudioSourceV4 source, orv::MediaDescription description) -> long long {
                   // Touch what a server would look at, so that nothing is optimised away.
                   benchmark::DoNotOptimize(source.url);
                   benchmark::DoNotOptimize(description.firstMap.count);
                   return kReplySourceId;
               });
}

using ClientSide = parlex::ProxyBase<parlex::AndroidClient, AndroidParcel>;

void bindClientHandlers(ClientSide& proxy, std::vector<uint8_t>& audio) {
    proxy.bind("getBuffer", [&audio](int wanted) {
        unsigned int size = static_cast<unsigned int>(std::clamp(wanted, 0, kBufferBytes));
        return AndroidBuffer(size, audio.data(), false);
    });
    proxy.bind("onPlaybackStarted", [](long long sourceId, orv::MediaPlayerStateV2 state) {
        benchmark::DoNotOptimize(sourceId);
        benchmark::DoNotOptimize(state.offsetMs);
    });
}

int runPeer(int rawFd, int cpu, const std::string& trackDir) {
    pinTo(cpu);
    parlex::AndroidServer server;
    server.registerFactory(kObjectType, [] {
        auto track = std::make_shared<parlex::AndroidImpl>();
        bindTrackRequests(*track);
        return track;
    });
    server.start(kPeerService);

    // The audio the client hands out; the buffer only points at it, as a listener that owns its
    // ring buffer would.
    std::vector<uint8_t> audio(kBufferBytes, 0x11);
    parlex::AndroidClient client(kMainService);
    parlex::AndroidProxy proxy(&client, kObjectType);
    bindClientHandlers(proxy, audio);

    // The track path: this process's audio service in a directory of its own, and its track
    // playing through the benchmark process's service in the directory this process inherited.
    trackpath::TrackEnds ends;
    ends.serve(trackDir);
    ends.connect(std::getenv("PARLEX_RUNTIME_DIR"));

    static const char kReady[] = "ready";
    if (::send(rawFd, kReady, sizeof(kReady), MSG_NOSIGNAL) < 0) {
        throw std::runtime_error(errnoText("peer: announcing readiness"));
    }
    echoUntilClosed(rawFd);
    // The track, the proxy, the client and the server go in this order: the track and the proxy
    // release their objects in the benchmark process's services, which are still running.
    return 0;
}

// ---- Thread wake-ups ----

struct Switches {
    long long voluntary = 0;
    long long involuntary = 0;
};

// Summed over every thread of `pid`: /proc/<pid>/status counts only the main thread.
Switches threadSwitches(pid_t pid) {
    Switches total;
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error) return total;
    for (const auto& task : tasks) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            long long value;
            if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lld", &value) == 1) {
                total.voluntary += value;
            } else if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lld", &value) == 1) {
                total.involuntary += value;
            }
        }
    }
    return total;
}

// ---- The benchmark process's side of the two processes ----

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/parlex-bench-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error(errnoText("mkdtemp"));
        path_ = buffer.data();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The peer process: killed and reaped on destruction unless it already exited.
class PeerProcess {
public:
    PeerProcess(int rawFd, int cpu, std::string trackDir) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::string fd = std::to_string(rawFd);
        std::string cpuText = std::to_string(cpu);
        std::vector<char*> argv = {self.data(),     const_cast<char*>(kPeerArgument),
                                   fd.data(),       cpuText.data(),
                                   trackDir.data(), nullptr};
        int rc = ::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("spawning the peer: ") + std::strerror(rc));
        }
    }
    ~PeerProcess() {
        if (pid_ > 0 && !status_.has_value()) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The wait status once the peer exited within `timeout`; killed and -1 otherwise.
    int waitForExit(std::chrono::seconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (!status_.has_value()) {
            int status;
            pid_t rc = ::waitpid(pid_, &status, WNOHANG);
            if (rc == pid_) {
                status_ = status;
            } else if (rc < 0 || Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                status_ = -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class Session {
public:
    explicit Session(int peerCpu) {
        if (::setenv("PARLEX_RUNTIME_DIR", dir_.path().c_str(), 1) != 0) {
            throw std::runtime_error(errnoText("setenv"));
        }
        server_.registerFactory(kObjectType, [this] {
            auto track = std::make_shared<parlex::AndroidImpl>();
            std::lock_guard<std::mutex> lock(mutex_);
            peerTrack_ = track;
            return track;
        });
        server_.start(kMainService);
        ends_.serve(dir_.path());

        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
            throw std::runtime_error(errnoText("socketpair"));
        }
        // Only the peer's end is inherited: the peer must see the end of the connection when
        // this process closes its own.
        raw_ = std::make_unique<Fd>(pair[0]);
        Fd peerEnd(pair[1]);
        if (::fcntl(raw_->get(), F_SETFD, FD_CLOEXEC) != 0) {
            throw std::runtime_error(errnoText("fcntl"));
        }
        peer_ = std::make_unique<PeerProcess>(peerEnd.get(), peerCpu, peerTrackDir_.path());
        peerEnd.reset();
        waitForReady();
        ends_.connect(peerTrackDir_.path());

        client_ = std::make_unique<parlex::AndroidClient>(kPeerService);
        track_ = std::make_unique<parlex::AndroidProxy>(client_.get(), kObjectType);
    }

    // Tears down in the order that lets the peer exit cleanly; returns its wait status.
    int finish() {
        ends_.disconnect();
        track_.reset();
        client_.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            peerTrack_.reset();
        }
        raw_->reset();
        return peer_->waitForExit(kExitTimeout);
    }

    parlex::AndroidProxy& track() { return *track_; }
    trackpath::TrackEnds& trackEnds() { return ends_; }
    parlex::AndroidImpl& peerTrack() {
        std::lock_guard<std::mutex> lock(mutex_);
        return *peerTrack_;
    }
    int raw() const { return raw_->get(); }
    pid_t peerPid() const { return peer_->pid(); }

private:
    void waitForReady() {
        pollfd readable{raw_->get(), POLLIN, 0};
        int waitMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kStartupTimeout).count());
        char line[16] = {};
        if (::poll(&readable, 1, waitMs) != 1 ||
            ::recv(raw_->get(), line, sizeof(line) - 1, 0) <= 0 ||
            std::strcmp(line, "ready") != 0) {
            throw std::runtime_error("the peer did not start (see its messages above)");
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!peerTrack_) throw std::runtime_error("the peer's proxy created no object here");
    }

    // Destroyed bottom-up: the peer before the service it talks to, the service before the
    // directory that holds its socket.
    TempDir dir_;
    TempDir peerTrackDir_;  // the peer's audio service
    parlex::AndroidServer server_;
    std::mutex mutex_;  // guards: peerTrack_ (set by a transport thread)
    std::shared_ptr<parlex::AndroidImpl> peerTrack_;
    trackpath::TrackEnds ends_;  // this process's audio service and its track in the peer's
    std::unique_ptr<Fd> raw_;
    std::unique_ptr<PeerProcess> peer_;
    std::unique_ptr<parlex::AndroidClient> client_;
    std::unique_ptr<parlex::AndroidProxy> track_;
};

// ---- Cases and their figures ----

// One message of the track protocol, timed three ways: through the transport to the peer
// ("rpc"), as raw records of the same sizes to the peer ("raw"), and as the same parcel work done
// within this process with no socket at all ("local": what the RPC layer and the records cost).
struct Case {
    std::string name;
    size_t requestBytes = 0;
    size_t replyBytes = 0;
    std::function<void()> rpc;
    std::function<void()> local;
};

struct Figures {
    std::vector<double> micros;                         // every timed call of every repetition
    Switches self, peer;                                // over the timed calls
    uint64_t allocationsSelf = 0, allocationsPeer = 0;  // over the timed calls
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) sum += value;
    return values.empty() ? NAN : sum / static_cast<double>(values.size());
}

Switches operator-(const Switches& after, const Switches& before) {
    return {after.voluntary - before.voluntary, after.involuntary - before.involuntary};
}

Switches& operator+=(Switches& total, const Switches& more) {
    total.voluntary += more.voluntary;
    total.involuntary += more.involuntary;
    return total;
}

// Times `call` once per iteration and adds the samples, switch and allocation counts to
// `figures`. `rawFd` is the channel on which the peer takes its counting commands.
void measure(benchmark::State& state, pid_t peer, int rawFd, Figures& figures,
             const std::function<void()>& call) {
    for (int i = 0; i < kWarmupCalls; ++i) call();
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(state.max_iterations));
    Switches selfBefore = threadSwitches(::getpid()), peerBefore = threadSwitches(peer);
    commandPeerCount(rawFd, kStartCounting);
    allocations::start();
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        call();
        std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
    }
    const uint64_t allocationsSelf = allocations::stop();
    const uint64_t allocationsPeer = commandPeerCount(rawFd, kStopCounting);
    Switches self = threadSwitches(::getpid()) - selfBefore;
    Switches other = threadSwitches(peer) - peerBefore;

    double calls = static_cast<double>(micros.size());
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["mean_us"] = mean(micros);
    state.counters["vcsw_self"] = static_cast<double>(self.voluntary) / calls;
    state.counters["vcsw_peer"] = static_cast<double>(other.voluntary) / calls;
    state.counters["icsw"] = static_cast<double>(self.involuntary + other.involuntary) / calls;
    state.counters["allocs_self"] = static_cast<double>(allocationsSelf) / calls;
    state.counters["allocs_peer"] = static_cast<double>(allocationsPeer) / calls;

    figures.micros.insert(figures.micros.end(), micros.begin(), micros.end());
    figures.self += self;
    figures.peer += other;
    figures.allocationsSelf += allocationsSelf;
    figures.allocationsPeer += allocationsPeer;
}

// The receivers of the local cases: the same handlers as the peer's, in this process.
struct LocalSide {
    parlex::AndroidImpl track;
    ClientSide client{nullptr, kObjectType};
    std::vector<uint8_t> audio = std::vector<uint8_t>(kBufferBytes, 0x11);

    LocalSide() {
        bindTrackRequests(track);
        bindClientHandlers(client, audio);
    }
};

// One message the way both processes handle it, minus the sockets: the sender packs its
// arguments (taken by value, as call/event/callback take them), the receiver copies the bytes
// into its own parcel, reads the object and method names and dispatches, and the sender copies
// the reply's bytes into the parcel it returns.
template <typename Receiver, typename... Args>
AndroidParcel deliverLocally(const Receiver& receiver, const std::string& objectId,
                             const std::string& method, Args... args) {
    AndroidParcel request;
    request.write(objectId);
    parlex::pack_impl(request, method, args...);

    AndroidParcel incoming;
    incoming->setData(request->data(), request->dataSize());
    std::string target, name;
    incoming.read(target);
    incoming.read(name);
    AndroidParcel reply;
    if (!receiver.dispatch(name, incoming, &reply)) throw std::logic_error("no local handler");

    AndroidParcel answer;
    answer->setData(reply->data(), reply->dataSize());
    return answer;
}

std::vector<Case> makeCases(Session& session) {
    parlex::AndroidProxy& track = session.track();
    parlex::AndroidImpl& peerTrack = session.peerTrack();
    const std::string trackId = track.objectId();
    const std::string peerTrackId = peerTrack.objectId();
    auto local = std::make_shared<LocalSide>();
    auto source = std::make_shared<orv::ZEMAudioSourceV4>(makeSource());
    auto description = std::make_shared<orv::MediaDescription>(makeDescription());
    auto state = std::make_shared<orv::MediaPlayerStateV2>(makeState());
    const std::string setSource = "setZEMAudioSourceV4MediaDescription";
    std::vector<Case> cases;

    Case ping;
    ping.name = "ping";
    ping.requestBytes = requestBytes(trackId, "ping");
    ping.rpc = [&track] { benchmark::DoNotOptimize(track.call("ping").as<int>()); };
    ping.local = [local, trackId] {
        benchmark::DoNotOptimize(deliverLocally(local->track, trackId, "ping").as<int>());
    };
    cases.push_back(ping);

    Case sourceRequest;
    sourceRequest.name = "sourceV4MediaDescription";
    sourceRequest.requestBytes = requestBytes(trackId, setSource, *source, *description);
    sourceRequest.rpc = [&track, setSource, source, description] {
        benchmark::DoNotOptimize(track.call(setSource, *source, *description).as<long long>());
    };
    sourceRequest.local = [local, trackId, setSource, source, description] {
        benchmark::DoNotOptimize(
            deliverLocally(local->track, trackId, setSource, *source, *description)
                .as<long long>());
    };
    cases.push_back(sourceRequest);

    Case getBuffer;
    getBuffer.name = "getBufferCallback";
    getBuffer.requestBytes = requestBytes(peerTrackId, "getBuffer", kBufferBytes);
    getBuffer.rpc = [&peerTrack] {
        AndroidBuffer buffer = peerTrack.callback("getBuffer", kBufferBytes).as<AndroidBuffer>();
        benchmark::DoNotOptimize(buffer.data());
    };
    getBuffer.local = [local, peerTrackId] {
        AndroidBuffer buffer = deliverLocally(local->client, peerTrackId, "getBuffer", kBufferBytes)
                                   .as<AndroidBuffer>();
        benchmark::DoNotOptimize(buffer.data());
    };
    cases.push_back(getBuffer);

    Case event;
    event.name = "onPlaybackStartedEvent";
    event.requestBytes = requestBytes(peerTrackId, "onPlaybackStarted", kSourceId, *state);
    event.rpc = [&peerTrack, state] { peerTrack.event("onPlaybackStarted", kSourceId, *state); };
    event.local = [local, peerTrackId, state] {
        deliverLocally(local->client, peerTrackId, "onPlaybackStarted", kSourceId, *state);
    };
    cases.push_back(event);

    // The replies as they really arrive, and a check that each case does what it claims before
    // anything is timed. An event's reply is the callback's reply for the same message.
    AndroidParcel pong = track.call("ping");
    cases[0].replyBytes = pong->dataSize();
    AndroidParcel id = track.call(setSource, *source, *description);
    cases[1].replyBytes = id->dataSize();
    if (id.as<long long>() != kReplySourceId) throw std::runtime_error("wrong source id reply");
    AndroidParcel buffer = peerTrack.callback("getBuffer", kBufferBytes);
    cases[2].replyBytes = buffer->dataSize();
    if (buffer.as<AndroidBuffer>().size() != static_cast<unsigned int>(kBufferBytes)) {
        throw std::runtime_error("getBuffer returned a buffer of the wrong size");
    }
    AndroidParcel started = peerTrack.callback("onPlaybackStarted", kSourceId, *state);
    cases[3].replyBytes = started->dataSize();
    return cases;
}

// The raw twin of a case: one record of the request's size out, one of the reply's size back.
std::function<void()> makeRawCall(int fd, const Case& rpc) {
    auto request = std::make_shared<std::vector<uint8_t>>(rpc.requestBytes, 0x33);
    fillRawRequest(*request, static_cast<uint32_t>(rpc.replyBytes));
    auto answer = std::make_shared<std::vector<uint8_t>>(kRawBufferBytes);
    size_t expected = rpc.replyBytes;
    return [fd, request, answer, expected] {
        if (rawRoundTrip(fd, *request, *answer) != expected) {
            throw std::runtime_error("raw answer of the wrong size (is the peer alive?)");
        }
    };
}

// A step of the whole track path, with the raw case whose messages have its sizes: play()'s
// request and reply are those of "ping" (same object identifier and method name lengths, an int
// back), and getData's pull is the getBuffer callback with its 12288-byte reply.
struct TrackCase {
    std::string name;
    std::string rawTwin;
    std::function<void()> call;
};

std::vector<TrackCase> makeTrackCases(trackpath::TrackEnds& ends) {
    orv::ZEMAudioTrack* track = &ends.track();
    orv::MediaClientDelegate* delegate = &ends.delegate();
    auto buffer = std::make_shared<std::vector<uint8_t>>(trackpath::kPlayerRequestBytes);
    std::vector<TrackCase> cases = {
        {"track/play", "raw/ping",
         [track] {
             if (!track->play()) throw std::runtime_error("play() failed");
         }},
        {"track/getData", "raw/getBufferCallback",
         [delegate, buffer] {
             const int pulled = delegate->getData(buffer->data(), trackpath::kPlayerRequestBytes,
                                                  trackpath::kSourceId);
             if (pulled != trackpath::kPulledBytes) throw std::runtime_error("getData came short");
         }},
    };
    // The same pull once the service has registered kBareTracks more tracks without a source
    // (see runBenchmarks): finding the track of a source id must not grow with the registry.
    cases.push_back({"track/getData/bare", "raw/getBufferCallback", cases.back().call});
    // Each does what it claims before anything is timed.
    for (const TrackCase& c : cases) c.call();
    return cases;
}

// Context switches per call over both processes: "voluntary/involuntary".
std::string switchesPerCall(const Figures& figures) {
    double calls = static_cast<double>(figures.micros.size());
    char text[32];
    std::snprintf(text, sizeof text, "%.2f/%.2f",
                  static_cast<double>(figures.self.voluntary + figures.peer.voluntary) / calls,
                  static_cast<double>(figures.self.involuntary + figures.peer.involuntary) / calls);
    return text;
}

// Allocations per call in this process and in the peer: "self/peer".
std::string allocationsPerCall(const Figures& figures) {
    double calls = static_cast<double>(figures.micros.size());
    char text[32];
    std::snprintf(text, sizeof text, "%.1f/%.1f",
                  static_cast<double>(figures.allocationsSelf) / calls,
                  static_cast<double>(figures.allocationsPeer) / calls);
    return text;
}

const Figures* findFigures(const std::map<std::string, Figures>& figures, const std::string& name) {
    auto it = figures.find(name);
    return it == figures.end() || it->second.micros.empty() ? nullptr : &it->second;
}

void printSummary(const std::vector<Case>& cases, const std::map<std::string, Figures>& figures) {
    auto find = [&figures](const std::string& name) { return findFigures(figures, name); };
    std::printf(
        "\nAll repetitions pooled. Times in microseconds; ratio = rpc median / raw median; cs = "
        "context switches per call in both processes, voluntary/involuntary; allocs = operator new "
        "calls per call in this process/the peer.\n");
    std::printf("%-26s %11s %7s %7s %7s %8s %8s %6s %9s %10s %10s %11s\n", "case", "bytes req/rep",
                "median", "p99", "mean", "raw med", "raw p99", "ratio", "local med", "rpc cs",
                "raw cs", "rpc allocs");
    for (const Case& c : cases) {
        const Figures* rpc = find("rpc/" + c.name);
        if (rpc == nullptr) continue;
        const Figures* raw = find("raw/" + c.name);
        const Figures* local = find("local/" + c.name);
        char sizes[32];
        std::snprintf(sizes, sizeof sizes, "%zu/%zu", c.requestBytes, c.replyBytes);
        double median = percentile(rpc->micros, 0.5);
        double rawMedian = raw ? percentile(raw->micros, 0.5) : NAN;
        std::printf("%-26s %11s %7.2f %7.2f %7.2f %8.2f %8.2f %6.2f %9.2f %10s %10s %11s\n",
                    c.name.c_str(), sizes, median, percentile(rpc->micros, 0.99), mean(rpc->micros),
                    rawMedian, raw ? percentile(raw->micros, 0.99) : NAN, median / rawMedian,
                    local ? percentile(local->micros, 0.5) : NAN, switchesPerCall(*rpc).c_str(),
                    raw ? switchesPerCall(*raw).c_str() : "-", allocationsPerCall(*rpc).c_str());
    }
}

void printTrackSummary(const std::vector<TrackCase>& cases,
                       const std::map<std::string, Figures>& figures) {
    std::printf(
        "\nWhole track path, all repetitions pooled. Times in microseconds; ratio = median / "
        "median of the raw case with the same message sizes; allocs = operator new calls per call "
        "in "
        "this process/the peer.\n");
    std::printf("%-18s %7s %7s %7s %-24s %8s %6s %10s %11s\n", "case", "median", "p99", "mean",
                "raw case", "raw med", "ratio", "cs", "allocs");
    for (const TrackCase& c : cases) {
        const Figures* path = findFigures(figures, c.name);
        const Figures* raw = findFigures(figures, c.rawTwin);
        if (path == nullptr) continue;
        const double median = percentile(path->micros, 0.5);
        const double rawMedian = raw ? percentile(raw->micros, 0.5) : NAN;
        std::printf("%-18s %7.2f %7.2f %7.2f %-24s %8.2f %6.2f %10s %11s\n", c.name.c_str(), median,
                    percentile(path->micros, 0.99), mean(path->micros), c.rawTwin.c_str(),
                    rawMedian, median / rawMedian, switchesPerCall(*path).c_str(),
                    allocationsPerCall(*path).c_str());
    }
}

int runBenchmarks(const Placement& placement) {
    pinTo(placement.self);
    Session session(placement.peer);
    std::vector<Case> cases = makeCases(session);
    pid_t peer = session.peerPid();
    std::printf("peer pid %d; parcel bytes (request/reply):", static_cast<int>(peer));
    for (const Case& c : cases) {
        std::printf(" %s %zu/%zu", c.name.c_str(), c.requestBytes, c.replyBytes);
    }
    std::printf("\n");

    // Filled while RunSpecifiedBenchmarks runs the registered benchmarks, all while `session`
    // lives. std::map keeps each element where it is, so the benchmarks hold plain pointers.
    std::map<std::string, Figures> figures;
    const int rawFd = session.raw();
    auto add = [&figures, peer, rawFd](const std::string& name, std::function<void()> call) {
        Figures* target = &figures[name];
        benchmark::RegisterBenchmark(name.c_str(),
                                     [peer, rawFd, target, call](benchmark::State& state) {
                                         measure(state, peer, rawFd, *target, call);
                                     })
            ->UseManualTime()
            ->Iterations(kCalls)
            ->Unit(benchmark::kMicrosecond);
    };
    for (const Case& c : cases) {
        add("rpc/" + c.name, c.rpc);
        add("raw/" + c.name, makeRawCall(session.raw(), c));
        add("local/" + c.name, c.local);
    }
    const std::vector<TrackCase> trackCases = makeTrackCases(session.trackEnds());
    // Benchmarks run in the order they are registered: the bare tracks come between the two
    // getData cases, in a step of their own that is not part of either.
    auto bare = std::make_shared<std::vector<std::shared_ptr<orv::ZEMServerTrack>>>();
    auto* server = static_cast<orv::AudioServerImpl*>(&session.trackEnds().delegate());
    for (const TrackCase& c : trackCases) {
        if (c.name == "track/getData/bare") {
            benchmark::RegisterBenchmark("track/register-bare-tracks",
                                         [bare, server](benchmark::State& state) {
                                             for (auto _ : state) {
                                                 while (bare->size() < kBareTracks)
                                                     bare->push_back(server->createNewTrack());
                                             }
                                         })
                ->Iterations(1);
        }
        add(c.name, c.call);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary(cases, figures);
    printTrackSummary(trackCases, figures);

    int status = session.finish();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the peer did not exit cleanly (wait status %d)\n", status);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::strcmp(argv[1], kPeerArgument) == 0) {
            return runPeer(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
        }
        benchmark::Initialize(&argc, argv);
        // Our one option; whatever else is left over is a mistake.
        std::string pin = "none";
        int kept = 1;
        for (int i = 1; i < argc; ++i) {
            if (std::strncmp(argv[i], "--pin=", 6) == 0) {
                pin = argv[i] + 6;
            } else {
                argv[kept++] = argv[i];
            }
        }
        argc = kept;
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
        Placement placement = placementFor(pin);
        std::printf("placement: %s (this process on CPU %d, peer on CPU %d; -1 = any)\n",
                    pin.c_str(), placement.self, placement.peer);
        return runBenchmarks(placement);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parlex_bench: %s\n", e.what());
        return 1;
    }
}
