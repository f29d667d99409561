// The well-formedness gate of the lenient routes.
#include "server/request_fields_lenient.h"

#include <string>

#include "server/http_text.h"
#include "server/json_document.h"
#include "server/json_writer.h"
#include "server/request_fields.h"

namespace velora::server {

// Parses the whole body strictly and then drops the parsed document: only the verdict counts, and
// an accepted body leaves the answer untouched for the route to fill.
bool lenient_body_accepted(const RouteRequest& request, RouteAnswer* answer) {
  JsonDocument document;
  std::string error;
  if (parse_json_object(request.body, &document, &error)) return true;
  answer->status = 400;
  answer->body = error_json("invalid_json", error);
  return false;
}

}  // namespace velora::server
