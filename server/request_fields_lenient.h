// The gate in front of the routes that read their body with the lenient
// scanners (json_document.h). The scanners look for one key at a time and
// never see the whole body, so without this gate a body cut short, or a
// fragment of JSON, would be taken apart and stored as text.
#pragma once

#include "server/request_pipeline.h"

namespace velora::server {

// True when the body is one well-formed JSON object, as the strict parser
// reads it. Otherwise false after writing the answer: 400
// {"error":"invalid_json","detail":"<the parser's message>"}.
bool lenient_body_accepted(const RouteRequest& request, RouteAnswer* answer);

}  // namespace velora::server
