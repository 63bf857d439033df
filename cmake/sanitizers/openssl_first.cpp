// Linked into every sanitized program: OpenSSL's one-time initialisation runs
// on the main thread as the program loads. Left to the first call, it runs on
// whichever thread makes it (a LAN client's thread hashing a sign-in, say),
// and OpenSSL then keeps that thread's error state after the thread ends,
// where LeakSanitizer reports it as lost; a suppression cannot name it, since
// libcrypto's frames carry no frame pointers to unwind through.
#include <openssl/crypto.h>

namespace {

[[gnu::constructor]] void initialise_openssl_on_the_main_thread() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

} // namespace
