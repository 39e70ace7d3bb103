#pragma once

// The JSON replies the loopback fakes share: a document, and the servers'
// refusal shape {"error", "message"} with any further fields.

#include "support/https_server.h"
#include "util/json.h"

namespace veltrane::test {

inline HttpReply jsonReply(const Json &document, int status = 200)
{
    return HttpReply::json(QByteArray::fromStdString(document.dump()), status);
}

inline HttpReply refusal(int status, const char *error, const char *message, const Json &extra = Json::object())
{
    Json body = {{"error", error}, {"message", message}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        body[it.key()] = it.value();
    return jsonReply(body, status);
}

} // namespace veltrane::test
