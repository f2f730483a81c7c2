#include "components/mailbox/transports/graph_transport.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/mime/gobject_ptr.h"
#include "connector/contract.h"

namespace mailbox {
namespace {

// Graph refuses a request body above 4 MB, and its MB are decimal.
constexpr size_t kMaxRequestBytes = 4000000;
// A file this large or larger goes through an upload session: its base64
// with the JSON around it would not fit one request.
constexpr size_t kUploadSessionFrom = 3000000;
// Chunks of an upload session: at most 4 MB each; a multiple of 320 KiB, as
// Microsoft's upload sessions prefer.
constexpr size_t kChunkBytes = 12 * 320 * 1024;
static_assert(kChunkBytes <= kMaxRequestBytes, "a chunk is one request");

std::string Base64(std::string_view bytes) {
  GCharPtr text(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return text ? std::string(text.get()) : std::string();
}

Result FailureOf(const GraphResponse& response, int32_t otherwise) {
  const long status = response.status;
  return Result::Fail(status == 401 || status >= 500 ? connector::kConnectionFailed : otherwise,
                      response.problem);
}

// A string member of a JSON text; empty when it has none.
std::string MemberOf(const std::string& text, const char* name) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  const auto member = doc.is_object() ? doc.find(name) : doc.end();
  return doc.is_object() && member != doc.end() && member->is_string() ? member->get<std::string>()
                                                                       : std::string();
}

class GraphTransport : public Transport {
 public:
  GraphTransport(const GraphTransportSettings& settings, std::shared_ptr<CredentialSource> owned,
                 CredentialSource* credentials)
      : owned_(std::move(owned)), client_(settings.account, credentials) {}

  Result Check() override {
    // Drafts is where a large mail is made: being able to see it proves the
    // token, the mailbox and the permission the draft path needs.
    GraphRequest request;
    request.url = client_.UserUrl("/mailFolders/drafts?$select=id");
    GraphResponse response;
    const Result called = client_.Call(request, &response);
    if (!called.ok()) return called;
    if (response.status != 200) {
      return Result::Fail(connector::kConnectionFailed, response.problem);
    }
    return Result::Ok();
  }

  Result Send(const OutgoingMail& mail) override {
    const std::string mime = Base64(BuildMail(mail, LineEnds::kCrLf));
    if (mime.size() <= kMaxRequestBytes) {
      GraphResponse response;
      const Result called = Post(client_.UserUrl("/sendMail"), "text/plain", mime, &response);
      if (!called.ok()) return called;
      if (response.status / 100 == 2) return Result::Ok();
      // A tenant may set a lower limit than ours: the draft path still works.
      if (response.status != 413) return FailureOf(response, connector::kSendFailed);
    }
    return SendAsDraft(mail);
  }

 private:
  Result Post(const std::string& url, const char* type, std::string_view body,
              GraphResponse* response) {
    GraphRequest request;
    request.method = "POST";
    request.url = url;
    request.content_type = type;
    request.body = body;
    return client_.Call(request, response);
  }

  // Calls, and answers kOk for a 2xx answer, else the failure.
  Result Done(const GraphRequest& request) {
    GraphResponse response;
    const Result called = client_.Call(request, &response);
    if (!called.ok()) return called;
    return response.status / 100 == 2 ? Result::Ok() : FailureOf(response, connector::kSendFailed);
  }

  Result SendAsDraft(const OutgoingMail& mail) {
    OutgoingMail bare = mail;
    bare.files.clear();
    GraphResponse response;
    const Result called = Post(client_.UserUrl("/messages"), "text/plain",
                               Base64(BuildMail(bare, LineEnds::kCrLf)), &response);
    if (!called.ok()) return called;
    if (response.status / 100 != 2) return FailureOf(response, connector::kSendFailed);
    const std::string id = MemberOf(response.body, "id");
    if (id.empty()) {
      return Result::Fail(connector::kSendFailed, "Graph: the draft came back without an id");
    }
    const std::string message_url = client_.UserUrl("/messages/" + GraphClient::Escape(id));
    for (const OutgoingFile& file : mail.files) {
      const Result attached = file.data.size() < kUploadSessionFrom ? Attach(message_url, file)
                                                                    : Upload(message_url, file);
      if (!attached.ok()) return Discard(message_url, attached);
    }
    // No body, so no body type.
    GraphRequest send;
    send.method = "POST";
    send.url = message_url + "/send";
    const Result sent = Done(send);
    return sent.ok() ? sent : Discard(message_url, sent);
  }

  Result Attach(const std::string& message_url, const OutgoingFile& file) {
    GraphRequest request;
    request.method = "POST";
    request.url = message_url + "/attachments";
    request.content_type = "application/json";
    const std::string body = nlohmann::json{
        {"@odata.type", "#microsoft.graph.fileAttachment"},
        {"name", file.name},
        {"contentType", TypeForFileName(file.name)},
        {"contentBytes",
         Base64(file.data)}}.dump();
    request.body = body;
    return Done(request);
  }

  Result Upload(const std::string& message_url, const OutgoingFile& file) {
    const std::string body = nlohmann::json{{"AttachmentItem",
                                             {{"attachmentType", "file"},
                                              {"name", file.name},
                                              {"contentType", TypeForFileName(file.name)},
                                              {"size", file.data.size()}}}}
                                 .dump();
    GraphResponse response;
    const Result called =
        Post(message_url + "/attachments/createUploadSession", "application/json", body, &response);
    if (!called.ok()) return called;
    if (response.status / 100 != 2) return FailureOf(response, connector::kSendFailed);
    const std::string upload_url = MemberOf(response.body, "uploadUrl");
    if (upload_url.empty()) {
      return Result::Fail(connector::kSendFailed,
                          "Graph: the upload session came back without an uploadUrl");
    }
    const size_t total = file.data.size();
    for (size_t first = 0; first < total; first += kChunkBytes) {
      const size_t n = std::min(kChunkBytes, total - first);
      GraphRequest put;
      put.method = "PUT";
      put.url = upload_url;
      // The upload URL carries its own authorization; Graph refuses a
      // bearer token sent along, and it must not reach that host anyway.
      put.bearer = false;
      put.content_type = "application/octet-stream";
      put.headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" +
                            std::to_string(first + n - 1) + "/" + std::to_string(total));
      put.body = std::string_view(file.data).substr(first, n);
      const Result sent = Done(put);
      if (!sent.ok()) return sent;
    }
    return Result::Ok();
  }

  // Deletes a draft a failure left behind; the failure is kept.
  Result Discard(const std::string& message_url, Result failure) {
    GraphRequest request;
    request.method = "DELETE";
    request.url = message_url;
    GraphResponse response;
    client_.Call(request, &response);
    return failure;
  }

  std::shared_ptr<CredentialSource> owned_;  // null when the caller keeps it
  GraphClient client_;
};

}  // namespace

std::unique_ptr<Transport> MakeGraphTransport(const GraphTransportSettings& settings,
                                              CredentialSource* credentials) {
  return std::make_unique<GraphTransport>(settings, nullptr, credentials);
}

std::unique_ptr<Transport> MakeGraphTransport(const GraphTransportSettings& settings,
                                              std::shared_ptr<CredentialSource> credentials) {
  CredentialSource* source = credentials.get();
  return std::make_unique<GraphTransport>(settings, std::move(credentials), source);
}

}  // namespace mailbox
