// A tiny HTTP/1.1 server on 127.0.0.1 for the download tests: a random free
// port, fixed answers per path (anything else is a 404), one request per
// connection. An answer may be sent slowly, without a length (the end of the
// body is the end of the connection), or only in part, after which the
// server sends nothing more and holds the connection open until the client
// closes it, or cut off (the connection closed early), or followed by zeros
// without end; or it may redirect. It serves
// at most 256 connections and stops by itself after 5 minutes at the
// latest; the destructor stops it at once.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using http_sock = SOCKET;
inline constexpr http_sock kNoSock = INVALID_SOCKET;
inline constexpr int kSendFlags = 0;
inline void http_close(http_sock s) { closesocket(s); }
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using http_sock = int;
inline constexpr http_sock kNoSock = -1;
inline constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed client is an error, not a signal
inline void http_close(http_sock s) { close(s); }
#endif

// A listening socket on a random free port of 127.0.0.1.
class loopback_listener {
public:
    explicit loopback_listener(int backlog) {
#ifdef _WIN32
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ == kNoSock) return;
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr_.sin_port = 0;
        socklen_t len = sizeof addr_;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 || listen(listener_, backlog) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
            http_close(listener_);
            listener_ = kNoSock;
            return;
        }
        port_ = ntohs(addr_.sin_port);
    }
    ~loopback_listener() {
        if (listener_ != kNoSock) http_close(listener_);
#ifdef _WIN32
        WSACleanup();
#endif
    }
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;

    bool ok() const { return port_ != 0; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

protected:
    http_sock listener_ = kNoSock;
    sockaddr_in addr_{};
    int port_ = 0;
};

class loopback_http : public loopback_listener {
public:
    struct answer {
        int status = 200;
        std::string body;
        bool no_length = false;                   // no Content-Length header
        long long length = -1;                    // the Content-Length to announce, when not the body's
        size_t stall_after = std::string::npos;   // body bytes sent before it stops sending
        size_t cut_after = std::string::npos;     // body bytes sent before it closes the connection
        size_t chunk = 0;                         // throttled: this many bytes ...
        int chunk_ms = 0;                         // ... then a pause of this long
        bool endless = false;                     // after the body, zeros until the client closes (chunk_ms apart)
        std::string location = {};                // a redirect (status 302) to this address
    };

    explicit loopback_http(std::map<std::string, answer> routes) : loopback_listener(8), routes_(std::move(routes)) {
        if (port_) thread_ = std::thread([this] { serve(); });
    }
    // (stops the server before the listener closes)
    ~loopback_http() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Connections accepted, whatever came over them.
    int connections() const { return connections_; }

    // GET requests seen for a path.
    int hits(const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }

private:
    // Waits up to 100 ms for something to read (or a connection to accept).
    static bool readable_soon(http_sock s) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{0, 100000};
        return select(int(s) + 1, &set, nullptr, nullptr, &tv) > 0;
    }

    void serve() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (int served = 0; served < 256 && !stop_ && std::chrono::steady_clock::now() < end;) {
            if (!readable_soon(listener_)) continue;
            http_sock c = accept(listener_, nullptr, nullptr);
            if (c == kNoSock) continue;
            served++;
            connections_++;
            handle(c);
            http_close(c);
        }
    }

    // Reads the request head (bounded in size and time) and sends the answer.
    void handle(http_sock c) {
        std::string head;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 &&
               std::chrono::steady_clock::now() < end && !stop_) {
            if (!readable_soon(c)) continue;
            char buf[2048];
            int n = int(recv(c, buf, sizeof buf, 0));
            if (n <= 0) return;
            head.append(buf, size_t(n));
        }
        // "GET /path HTTP/1.1"
        size_t sp1 = head.find(' '), sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) return;
        const std::string method = head.substr(0, sp1), path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        answer a{404, "not found\n"};
        if (auto it = routes_.find(path); it != routes_.end()) a = it->second;
        if (method == "GET") {
            std::lock_guard<std::mutex> lock(mu_);
            hits_[path]++;
        }
        const char* reason = a.status == 200 ? " OK" : a.status == 302 ? " Found" : " Not Found";
        std::string head_out = "HTTP/1.1 " + std::to_string(a.status) + reason + "\r\nContent-Type: application/zip\r\n";
        if (!a.location.empty()) head_out += "Location: " + a.location + "\r\n";
        if (!a.no_length)
            head_out += "Content-Length: " + std::to_string(a.length >= 0 ? size_t(a.length) : a.body.size()) + "\r\n";
        head_out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
        if (!send_all(c, head_out)) return;
        if (method != "HEAD") {
            const std::string body = a.body.substr(0, std::min(a.stall_after, a.cut_after));
            const size_t step = a.chunk ? a.chunk : body.size();
            for (size_t off = 0; off < body.size(); off += step) {
                if (off && a.chunk_ms && !pause(a.chunk_ms)) return;
                if (!send_all(c, body.substr(off, step))) return;
            }
            if (a.stall_after < a.body.size()) {
                hold_open(c);
                return;
            }
            if (a.endless) {
                // 64 KiB at a time, with the answer's pause between them.
                const std::string zeros(65536, '\0');
                while (!stop_ && send_all(c, zeros)) {
                    if (a.chunk_ms && !pause(a.chunk_ms)) return;
                }
                return;
            }
        }
#ifdef _WIN32
        shutdown(c, SD_SEND);
#else
        shutdown(c, SHUT_WR);
#endif
    }

    bool send_all(http_sock c, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            int n = int(send(c, data.data() + off, int(data.size() - off), kSendFlags));
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }
    // Sleeps in short steps; false when the server is stopped meanwhile.
    bool pause(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !stop_;
    }
    // Sends nothing more until the client closes the connection (or the
    // server stops, at the latest after 2 minutes).
    void hold_open(http_sock c) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            if (!readable_soon(c)) continue;
            char buf[2048];
            if (recv(c, buf, sizeof buf, 0) <= 0) return;
        }
    }

    std::map<std::string, answer> routes_;
    std::map<std::string, int> hits_;
    std::mutex mu_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A port on 127.0.0.1 that takes no connection: its one-place queue is held
// by a connection of its own, which is never accepted, so the system drops
// every further attempt and a client waits until its connect limit.
class loopback_full_port : public loopback_listener {
public:
    loopback_full_port() : loopback_listener(0) {
        if (!port_) return;
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        if (filler_ == kNoSock || connect(filler_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0) port_ = 0;
    }
    ~loopback_full_port() {
        if (filler_ != kNoSock) http_close(filler_);
    }

private:
    http_sock filler_ = kNoSock;
};
