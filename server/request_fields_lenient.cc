// The well-formedness gate of the lenient routes.
#include "server/request_fields_lenient.h"

#include <string>

#include "server/http_text.h"
#include "server/json_document.h"
#include "server/request_fields.h"

namespace velora::server {

bool lenient_body_accepted(const RouteRequest& request, RouteAnswer* answer) {
  JsonDocument document;
  std::string error;
  if (parse_json_object(request.body, &document, &error)) return true;
  answer->status = 400;
  answer->body = "{\"error\":\"invalid_json\",\"detail\":";
  append_json_string(&answer->body, error);
  answer->body += "}";
  return false;
}

}  // namespace velora::server
