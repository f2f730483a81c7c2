#include "components/mailbox/transports/graph_transport.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "components/mailbox/complain.h"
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

int32_t CodeFor(long status, int32_t otherwise) {
  if (status == 401 || status >= 500) return connector::kConnectionFailed;
  return otherwise;
}

class GraphTransport : public Transport {
 public:
  GraphTransport(const GraphTransportSettings& settings, std::shared_ptr<CredentialSource> owned,
                 CredentialSource* credentials)
      : owned_(std::move(owned)), client_(settings.account, credentials) {}

  int32_t Check() override {
    // Drafts is where a large mail is made: being able to see it proves the
    // token, the mailbox and the permission the draft path needs.
    GraphRequest request;
    request.url = client_.UserUrl("/mailFolders/drafts?$select=id");
    GraphResponse response;
    int32_t code = connector::kOk;
    if (client_.Call(request, &response, &code) != GraphFailure::kNone) return code;
    if (response.status != 200) return connector::kConnectionFailed;
    return connector::kOk;
  }

  int32_t Send(const OutgoingMail& mail) override {
    const std::string mime = Base64(BuildMail(mail, LineEnds::kCrLf));
    if (mime.size() <= kMaxRequestBytes) {
      GraphRequest request;
      request.method = "POST";
      request.url = client_.UserUrl("/sendMail");
      request.content_type = "text/plain";
      request.body = mime;
      GraphResponse response;
      int32_t code = connector::kOk;
      if (client_.Call(request, &response, &code) != GraphFailure::kNone) return code;
      if (response.status / 100 == 2) return connector::kOk;
      // A tenant may set a lower limit than ours: the draft path still works.
      if (response.status != 413) return CodeFor(response.status, connector::kSendFailed);
    }
    return SendAsDraft(mail);
  }

 private:
  int32_t SendAsDraft(const OutgoingMail& mail) {
    OutgoingMail bare = mail;
    bare.files.clear();
    const std::string mime = Base64(BuildMail(bare, LineEnds::kCrLf));
    GraphRequest create;
    create.method = "POST";
    create.url = client_.UserUrl("/messages");
    create.content_type = "text/plain";
    create.body = mime;
    GraphResponse response;
    int32_t code = connector::kOk;
    if (client_.Call(create, &response, &code) != GraphFailure::kNone) return code;
    if (response.status / 100 != 2) return CodeFor(response.status, connector::kSendFailed);
    const nlohmann::json draft = nlohmann::json::parse(response.body, nullptr, false);
    if (!draft.is_object() || !draft.contains("id") || !draft["id"].is_string()) {
      Complain("Graph: the draft came back without an id");
      return connector::kSendFailed;
    }
    const std::string id = draft["id"].get<std::string>();
    const std::string message_url = client_.UserUrl("/messages/" + GraphClient::Escape(id));
    for (const OutgoingFile& file : mail.files) {
      code = file.data.size() < kUploadSessionFrom ? Attach(message_url, file)
                                                   : Upload(message_url, file);
      if (code != connector::kOk) return Discard(message_url, code);
    }
    // No body, so no body type.
    GraphRequest send;
    send.method = "POST";
    send.url = message_url + "/send";
    if (client_.Call(send, &response, &code) != GraphFailure::kNone)
      return Discard(message_url, code);
    if (response.status / 100 != 2)
      return Discard(message_url, CodeFor(response.status, connector::kSendFailed));
    return connector::kOk;
  }

  int32_t Attach(const std::string& message_url, const OutgoingFile& file) {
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
    GraphResponse response;
    int32_t code = connector::kOk;
    if (client_.Call(request, &response, &code) != GraphFailure::kNone) return code;
    if (response.status / 100 != 2) return CodeFor(response.status, connector::kSendFailed);
    return connector::kOk;
  }

  int32_t Upload(const std::string& message_url, const OutgoingFile& file) {
    GraphRequest open;
    open.method = "POST";
    open.url = message_url + "/attachments/createUploadSession";
    open.content_type = "application/json";
    const std::string body = nlohmann::json{{"AttachmentItem",
                                             {{"attachmentType", "file"},
                                              {"name", file.name},
                                              {"contentType", TypeForFileName(file.name)},
                                              {"size", file.data.size()}}}}
                                 .dump();
    open.body = body;
    GraphResponse response;
    int32_t code = connector::kOk;
    if (client_.Call(open, &response, &code) != GraphFailure::kNone) return code;
    if (response.status / 100 != 2) return CodeFor(response.status, connector::kSendFailed);
    const nlohmann::json session = nlohmann::json::parse(response.body, nullptr, false);
    if (!session.is_object() || !session.contains("uploadUrl") ||
        !session["uploadUrl"].is_string()) {
      Complain("Graph: the upload session came back without an uploadUrl");
      return connector::kSendFailed;
    }
    const std::string upload_url = session["uploadUrl"].get<std::string>();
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
      if (client_.Call(put, &response, &code) != GraphFailure::kNone) return code;
      if (response.status / 100 != 2) return CodeFor(response.status, connector::kSendFailed);
    }
    return connector::kOk;
  }

  // Deletes a draft a failure left behind; the failure's code is kept.
  int32_t Discard(const std::string& message_url, int32_t code) {
    GraphRequest request;
    request.method = "DELETE";
    request.url = message_url;
    GraphResponse response;
    int32_t ignored = connector::kOk;
    client_.Call(request, &response, &ignored);
    return code;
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
