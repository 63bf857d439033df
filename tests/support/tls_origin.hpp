#pragma once
// TLS on loopback for tests: a certificate authority of the test's own, the
// certificates it issues, and a server that speaks TLS with one of them and
// then hands the connection to the test's handler.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_bridge/loopback_doubles.hpp"

namespace testing_support {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// A key and certificate to serve.
struct Identity {
    Key key;
    Cert cert;
};

class TestCa {
public:
    explicit TestCa(const std::string& name = "Corbellane Test CA") {
        key_ = Key(EVP_EC_gen("P-256"), KeyFree{});
        cert_ = make_cert(name, key_, nullptr, {"critical,CA:TRUE", "critical,keyCertSign,cRLSign", ""});
    }
    // The CA's certificate as PEM: what a test hands to the client as its
    // trust anchors.
    std::string pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert_.get());
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    }
    // A server certificate for `alt_names` ("DNS:host", "IP:127.0.0.1").
    Identity issue(const std::string& alt_names) const {
        Identity id;
        id.key = Key(EVP_EC_gen("P-256"), KeyFree{});
        id.cert = make_cert("server", id.key, this, {"CA:FALSE", "digitalSignature", alt_names});
        return id;
    }

private:
    struct Extensions {
        std::string basic, usage, alt;
    };
    Cert make_cert(const std::string& cn, const Key& key, const TestCa* issuer, const Extensions& ext) const {
        static std::atomic<long> serial{1};
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
        X509_set_pubkey(x, key.get());
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509* signer = issuer ? issuer->cert_.get() : x;
        X509_set_issuer_name(x, X509_get_subject_name(signer));
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
        auto add = [&](int nid, const std::string& value) {
            if (value.empty()) return;
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            if (!e) throw std::runtime_error("bad extension " + value);
            X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        };
        add(NID_basic_constraints, ext.basic);
        add(NID_key_usage, ext.usage);
        add(NID_subject_key_identifier, "hash");
        add(NID_subject_alt_name, ext.alt);
        if (issuer) add(NID_ext_key_usage, "serverAuth");
        X509_sign(x, issuer ? issuer->key_.get() : key.get(), EVP_sha256());
        return Cert(x, CertFree{});
    }
    Key key_;
    Cert cert_;
};

// One accepted TLS connection, handed to the handler after the handshake.
class TlsSession {
public:
    TlsSession(SSL* ssl, std::function<void(const std::string&)> note) : ssl_(ssl), note_(std::move(note)) {}
    // The request head (to the blank line) and, when it names a
    // Content-Length, the body after it; the origin keeps a copy.
    std::string read_request() {
        auto got = read_head_and_body();
        note_(got);
        return got;
    }
    std::string read_head_and_body() {
        std::string got;
        char buffer[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) return got;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        const auto head_end = got.find("\r\n\r\n") + 4;
        const auto at = got.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) {
            const std::size_t length = std::stoul(got.substr(at + 16));
            while (got.size() < head_end + length) {
                const int n = SSL_read(ssl_, buffer, sizeof buffer);
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return got;
    }
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Waits until the client goes (or the test's generous limit passes).
    void wait_for_close() {
        char buffer[256];
        while (SSL_read(ssl_, buffer, sizeof buffer) > 0) {}
    }

private:
    SSL* ssl_;
    std::function<void(const std::string&)> note_;
};

// The server side of TLS with one certificate: the handshake on an accepted
// connection, then the handler. Keeps the server names and requests seen.
class TlsServer {
public:
    using Handler = std::function<void(TlsSession&)>;
    TlsServer(const Identity& id, Handler handler) : state_(std::make_shared<State>()) {
        state_->handler = std::move(handler);
        state_->ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(state_->ctx, id.cert.get());
        SSL_CTX_use_PrivateKey(state_->ctx, id.key.get());
    }
    // Runs on the connection's own thread.
    void serve(platform::TcpStream& s) const { serve(*state_, s); }
    // The server name each client sent ("" for none), in order.
    std::vector<std::string> server_names() const {
        std::lock_guard lock(state_->mutex);
        return state_->names;
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }
    int handshakes() const { return state_->handshakes; }
    // Waits for the sessions still under way (their threads are detached):
    // one left running past the test could free its TLS state after the
    // process has begun tearing OpenSSL down.
    void wait_idle() const {
        std::unique_lock lock(state_->mutex);
        state_->idle.wait_for(lock, std::chrono::seconds(35), [&] { return state_->sessions == 0; });
    }

private:
    struct State {
        ~State() { SSL_CTX_free(ctx); }
        SSL_CTX* ctx = nullptr;
        Handler handler;
        mutable std::mutex mutex;
        std::condition_variable idle;
        int sessions = 0;
        std::vector<std::string> names;
        std::vector<std::string> requests;
        std::atomic<int> handshakes{0};
    };
    static void serve(State& state, platform::TcpStream& s) {
        {
            std::lock_guard lock(state.mutex);
            ++state.sessions;
        }
        struct Ended {
            State& state;
            ~Ended() {
                {
                    std::lock_guard lock(state.mutex);
                    --state.sessions;
                }
                state.idle.notify_all();
            }
        } ended{state};
        (void)s.set_read_timeout(std::chrono::seconds(30));
        SSL* ssl = SSL_new(state.ctx);
        SSL_set_fd(ssl, s.fd());
        if (SSL_accept(ssl) == 1) {
            ++state.handshakes;
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard lock(state.mutex);
                state.names.push_back(name ? name : "");
            }
            TlsSession session(ssl, [&state](const std::string& r) {
                std::lock_guard lock(state.mutex);
                state.requests.push_back(r);
            });
            state.handler(session);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    std::shared_ptr<State> state_;
};

// A loopback server that speaks TLS on every connection.
class TlsOrigin {
public:
    using Handler = TlsServer::Handler;
    TlsOrigin(const Identity& id, Handler handler)
        : tls_(id, std::move(handler)), server_([tls = tls_](platform::TcpStream& s) { tls.serve(s); }) {}
    ~TlsOrigin() {
        server_.stop();
        tls_.wait_idle();
    }
    platform::SocketAddress address() const { return server_.address(); }
    std::vector<std::string> server_names() const { return tls_.server_names(); }
    std::vector<std::string> requests() const { return tls_.requests(); }
    int handshakes() const { return tls_.handshakes(); }

private:
    TlsServer tls_;
    doubles::LoopbackServer server_;
};

// Reads the request and answers `reply`: the common handler.
inline TlsServer::Handler answer_with(std::string reply) {
    return [reply = std::move(reply)](TlsSession& s) {
        s.read_request();
        s.write(reply);
    };
}

} // namespace testing_support
