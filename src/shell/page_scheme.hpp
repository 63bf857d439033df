#pragma once
// The answer to one app:// request, with no WebKit: the page file the path
// names (or the page's document), its type and headers, or why there is
// none.
#include <string>
#include <utility>
#include <vector>

#include "app_context/app_context.hpp"

namespace shell {

struct SchemeAnswer {
    int status = 200; // 404 when no file could be served
    std::string content_type;
    // Content-Type again (headers set on a response replace its type), and
    // the content security policy for documents.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error; // when status is not 200
};

// `path` is the request's path as WebKit gives it; none is the root.
SchemeAnswer answer_scheme_request(const app_context::AppContext& context, const char* path);

} // namespace shell
