/*
 * Moves a found asset's type, policy and bytes into one answer, or turns a failed lookup into a
 * 404 carrying its error, with headers and body left empty.
 */
#include "shell/page_scheme.hpp"

namespace shell {

SchemeAnswer answer_scheme_request(const app_context::AppContext& context, const char* path) {
    SchemeAnswer answer;
    auto served = app_context::serve_asset(context, path ? path : "/");
    if (!served) {
        answer.status = 404;
        answer.error = served.error();
        return answer;
    }
    answer.content_type = std::move(served->content_type);
    // Copied, not moved: the answer's own content_type must keep its value too.
    answer.headers.emplace_back("Content-Type", answer.content_type);
    if (served->content_security_policy)
        answer.headers.emplace_back("Content-Security-Policy", std::move(*served->content_security_policy));
    answer.body = std::move(served->bytes);
    return answer;
}

} // namespace shell
