/*
 * Opens a TCP connection, straight or through a SOCKS5 upstream, and lays an OpenSSL client
 * session over it. tls_connect_to_port connects and sets up but leaves the handshake to the first
 * read or write, so a bad certificate shows up there. OpenSSL reaches the socket through a custom
 * BIO whose callbacks use the Transport inside State; they store a socket error there, and
 * State::failure later turns it into the message. The trust anchors are shared by the process
 * behind a mutex, while the context, store and session belong to one connection.
 */
#include "carrier_probe/tls_connect.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "carrier_probe/tls_connect_internal.hpp"
#include "carrier_probe/trust_anchors.hpp"
#include "socks5/socks5.hpp"

namespace carrier_probe {
namespace {

using Clock = std::chrono::steady_clock;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using Anchors = std::vector<Certificate>;

// Reads until no further certificate can be read. One that does not parse ends the list too, with
// those before it kept; text without a certificate gives an empty list.
Anchors parse_anchors(std::string_view pem) {
    Anchors anchors;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return anchors;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) anchors.emplace_back(cert);
    BIO_free(bio);
    ERR_clear_error(); // the end of the text reads as a "no start line" error
    return anchors;
}

// The parsed certificates are kept (they never change); each connection
// still builds a configuration and a store of its own from them.
std::mutex anchors_mutex;
// Guarded by anchors_mutex; null means the built-in certificates are used.
std::shared_ptr<const Anchors> test_anchors;

// The built-in list is parsed on the first call and then kept; threads that arrive during the
// parsing wait for it. The choice tests the pointer and not the size, so an empty test list still
// replaces the built-in one.
std::shared_ptr<const Anchors> current_anchors() {
    static const std::shared_ptr<const Anchors> built_in = [] {
        auto anchors = std::make_shared<Anchors>();
        for (auto pem : built_in_trust_anchors())
            for (auto& cert : parse_anchors(pem)) anchors->push_back(std::move(cert));
        return anchors;
    }();
    std::lock_guard lock(anchors_mutex);
    return test_anchors ? test_anchors : built_in;
}

bool is_ip_literal(std::string_view host) {
    if (host.find_first_of("[]") != std::string_view::npos) return false;
    return platform::SocketAddress::parse(std::string(host) + ":0") ||
           platform::SocketAddress::parse("[" + std::string(host) + "]:0");
}

// Takes the earliest error of this thread's queue and drops the rest, which a later call would
// otherwise mistake for its own.
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS error";
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// The TLS connection reads and writes through the program's own TcpStream,
// so writes never raise SIGPIPE and a failure keeps the socket's own words.
struct Transport {
    platform::TcpStream socket;
    std::string last_error;
};

// write_all sends everything or fails, so success is always the full length. On failure OpenSSL
// sees only -1; the reason waits in last_error for State::failure.
int transport_write(BIO* bio, const char* data, int length) {
    auto* t = static_cast<Transport*>(BIO_get_data(bio));
    auto put = t->socket.write_all(std::string_view(data, static_cast<std::size_t>(length)));
    if (!put) {
        t->last_error = put.error();
        return -1;
    }
    return length;
}

// May deliver fewer bytes than asked for; OpenSSL calls again when it needs more.
int transport_read(BIO* bio, char* data, int length) {
    auto* t = static_cast<Transport*>(BIO_get_data(bio));
    auto got = t->socket.read_some(std::span<char>(data, static_cast<std::size_t>(length)));
    if (!got) {
        t->last_error = got.error();
        return -1;
    }
    return static_cast<int>(*got);
}

// Nothing is buffered here, so a flush has nothing to do, but it must report success or the
// handshake fails. Other commands are answered with 0.
long transport_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int transport_create(BIO* bio) {
    // OpenSSL refuses to read or write a BIO that is not marked initialised. Its data pointer is
    // set later, by tls_connect_to_port.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* transport_method() {
    // Built once and kept for the life of the program, as each new index uses up one of a limited
    // number of BIO types.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corbellane-tcp");
        BIO_meth_set_write(m, transport_write);
        BIO_meth_set_read(m, transport_read);
        BIO_meth_set_ctrl(m, transport_ctrl);
        BIO_meth_set_create(m, transport_create);
        return m;
    }();
    return method;
}

} // namespace

struct TlsStream::State {
    Transport transport;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;

    // SSL_free also frees the BIO, which points at transport; members are destroyed after this
    // body, so transport outlives it.
    ~State() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }

    std::string closed() const {
        return SSL_is_init_finished(ssl) ? "the server closed the connection"
                                         : "the server closed the connection during the handshake";
    }

    // The text of a failed read or write: a certificate that did not verify
    // is named as such, a socket failure in the socket's own words.
    std::string failure(int ret) {
        const int kind = SSL_get_error(ssl, ret);
        const long verify = SSL_get_verify_result(ssl);
        // Taken out and cleared, so a later failure cannot report an old socket error.
        std::string socket_error = std::exchange(transport.last_error, {});
        // Checked first because a refused certificate also leaves a general handshake error in the
        // queue, which would hide the reason, such as an expired date.
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify);
        }
        if (!socket_error.empty()) {
            ERR_clear_error();
            return socket_error;
        }
        // The peer ended the session, or the transport stopped with no error recorded by either
        // the socket or OpenSSL.
        if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
            ERR_clear_error();
            return closed();
        }
        return openssl_error_text();
    }
};

TlsStream::TlsStream() = default;
TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

// Returns 0 once the peer has closed the TLS session properly. On a new connection the first call
// also performs the handshake.
platform::Result<std::size_t> TlsStream::read_some(std::span<char> buffer) {
    if (!state_) return platform::fail("the connection is closed");
    std::size_t got = 0;
    const int ret = SSL_read_ex(state_->ssl, buffer.data(), buffer.size(), &got);
    if (ret == 1) return got;
    if (SSL_get_error(state_->ssl, ret) == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return std::size_t{0};
    }
    return platform::fail(state_->failure(ret));
}

platform::Result<void> TlsStream::write_all(std::string_view bytes) {
    if (!state_) return platform::fail("the connection is closed");
    // Empty input returns at once and does not start the handshake.
    while (!bytes.empty()) {
        std::size_t put = 0;
        const int ret = SSL_write_ex(state_->ssl, bytes.data(), bytes.size(), &put);
        if (ret != 1) return platform::fail(state_->failure(ret));
        bytes.remove_prefix(put);
    }
    return {};
}

// Frees the session without sending a TLS close message. Reads and writes after it fail with "the
// connection is closed", and a second close does nothing.
void TlsStream::close() { state_.reset(); }

void replace_trust_anchors_for_testing(std::optional<std::string> pem) {
    std::shared_ptr<const Anchors> parsed;
    // Text without a readable certificate gives an empty list, not null, so no server verifies;
    // passing no text brings the built-in certificates back.
    if (pem) parsed = std::make_shared<const Anchors>(parse_anchors(*pem));
    std::lock_guard lock(anchors_mutex);
    test_anchors = std::move(parsed);
}

platform::Result<void> check_server_name(std::string_view host) {
    // Addresses skip the label rules, which would refuse the colons of ::1.
    if (is_ip_literal(host)) return {};
    if (host.empty()) return platform::fail("the name is empty");
    if (host.size() > 253) return platform::fail("the name is longer than 253 characters");
    std::size_t start = 0;
    // The bound includes size() so that a trailing dot is caught: for "a." the second round starts
    // at 2, finds an empty label and fails. For "a.b" start goes 0, 2, 4 and the loop ends.
    while (start <= host.size()) {
        auto end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        const auto label = host.substr(start, end - start);
        if (label.empty()) return platform::fail("the name has an empty label");
        if (label.size() > 63) return platform::fail("a label is longer than 63 characters");
        if (label.front() == '-' || label.back() == '-') return platform::fail("a label begins or ends with a hyphen");
        // This also refuses a zero byte, which would cut short the C strings later handed to
        // OpenSSL.
        for (char c : label) {
            const bool fits =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!fits) return platform::fail("it holds a character a host name cannot hold");
        }
        start = end + 1;
    }
    return {};
}

platform::Result<TlsStream> tls_connect_to_port(const std::optional<platform::SocketAddress>& upstream,
                                                std::string_view host, std::uint16_t port,
                                                std::chrono::milliseconds timeout) {
    const std::string name(host);
    platform::TcpStream socket;
    if (upstream) {
        auto through = socks5::socks5_connect(*upstream, host, port, timeout);
        if (!through) return platform::fail("the carrier refused the connection: " + through.error());
        socket = std::move(through).value();
    } else {
        // One deadline for the lookup and every connect, so a name whose
        // addresses do not answer cannot hold the caller past its limit.
        const auto deadline = Clock::now() + timeout;
        auto addresses = platform::resolve_host(host, port, timeout);
        if (!addresses) return platform::fail("cannot reach " + name + ": " + addresses.error());
        std::string last = "the connection timed out";
        for (const auto& address : *addresses) {
            // Each address gets what is left: with 5000 ms, if the lookup and the first address
            // took 3000, the second has at most 2000. Less than a whole millisecond rounds to 0
            // and ends the attempts.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                last = "the connection timed out";
                break;
            }
            auto connected = platform::connect_tcp(address, left);
            if (connected) {
                socket = std::move(connected).value();
                break;
            }
            last = connected.error();
        }
        // Still invalid when no address accepted; the message then carries the last reason.
        if (!socket.valid()) return platform::fail("cannot reach " + name + ": " + last);
    }
    // Set before the socket is handed over, because the handshake runs in a later read or write,
    // outside this function.
    if (auto r = socket.set_read_timeout(timeout); !r) return std::move(r).take_error();
    if (auto r = socket.set_write_timeout(timeout); !r) return std::move(r).take_error();

    auto state = std::make_unique<TlsStream::State>();
    state->ctx = SSL_CTX_new(TLS_client_method());
    if (!state->ctx) return platform::fail("cannot start TLS: " + openssl_error_text());
    // An OpenSSL client does not verify the server by default; without this any certificate would
    // be accepted. With no callback, OpenSSL's own verdict stands.
    SSL_CTX_set_verify(state->ctx, SSL_VERIFY_PEER, nullptr);
    // Servers that answer with Connection: close often end without a TLS
    // close message; that end is the end of the reply, not an error.
    SSL_CTX_set_options(state->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The store takes its own reference to each certificate, so freeing this context leaves the
    // kept ones intact.
    X509_STORE* store = SSL_CTX_get_cert_store(state->ctx);
    for (const auto& cert : *current_anchors()) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();

    // Comes after the connect, so a name that is both invalid and unreachable is reported as
    // unreachable.
    if (auto valid = check_server_name(host); !valid)
        return platform::fail(name + " is not a valid server name: " + valid.error());

    state->ssl = SSL_new(state->ctx);
    if (!state->ssl) return platform::fail("cannot start TLS: " + openssl_error_text());
    state->transport.socket = std::move(socket);
    BIO* bio = BIO_new(transport_method());
    bool set_up = bio != nullptr;
    if (set_up) {
        // State lives on the heap, so this pointer stays valid when the TlsStream that owns it is
        // moved.
        BIO_set_data(bio, &state->transport);
        // One BIO serves both directions, and the session now owns it.
        SSL_set_bio(state->ssl, bio, bio);
    }
    if (set_up && is_ip_literal(host)) {
        // The certificate must list this address. No server name is sent, as that extension
        // carries host names only.
        set_up = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), name.c_str()) == 1;
    } else if (set_up) {
        // The first call tells the server which name is wanted, so it can pick its certificate;
        // the second makes verification require that name. Without the second, a valid certificate
        // for another host would pass.
        set_up = SSL_ctrl(state->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                          const_cast<char*>(name.c_str())) == 1 &&
                 SSL_set1_host(state->ssl, name.c_str()) == 1;
    }
    if (!set_up) return platform::fail("cannot start TLS: " + openssl_error_text());
    // Sends nothing yet. It marks this side as the client, without which the first read or write
    // would fail instead of starting the handshake.
    SSL_set_connect_state(state->ssl);
    return TlsStream(std::move(state));
}

platform::Result<TlsStream> tls_connect(const std::optional<platform::SocketAddress>& upstream, std::string_view host,
                                        std::chrono::milliseconds timeout) {
    return tls_connect_to_port(upstream, host, 443, timeout);
}

} // namespace carrier_probe
