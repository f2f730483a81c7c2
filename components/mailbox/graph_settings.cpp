// The Graph store and transport as the component's factory makes them, from
// the settings of section "Mailbox". Their sources of the same grant share
// the connector's token cache, so the store and the transport ask the token
// endpoint once between them.
#include "components/mailbox/graph_settings.h"

#include "components/mailbox/complain.h"
#include "components/mailbox/net/graph_client.h"
#include "components/mailbox/stores/graph_delta.h"
#include "components/mailbox/stores/graph_store.h"
#include "components/mailbox/transports/graph_transport.h"
#include "connector/contract.h"

namespace mailbox {
namespace {

// Settings that name no way to log in: every call explains it the same way.
class NoCredentials : public CredentialSource {
 public:
  Result Get(Login* login) override {
    *login = Login();
    return Result::Fail(
        connector::kCredentialsMissing,
        "Graph: GraphUser is set without GraphTokenFile or OAuth2ClientId; set one of them");
  }
  void Refused() override {}
};

GraphAccount AccountOf(const Settings& s) {
  GraphAccount account;
  if (!s.graph_url.empty()) {
    account.base_url = s.graph_url;
    while (!account.base_url.empty() && account.base_url.back() == '/') account.base_url.pop_back();
  }
  account.user = s.graph_user;
  account.ca_file = s.graph_ca_file;
  account.timeout_seconds = s.graph_timeout_seconds;
  account.max_wait_seconds = s.graph_max_wait_seconds;
  return account;
}

// What Graph's answer to reading the Inbox folder tells of the settings.
GraphProbe ProbeOfStatus(long status) {
  if (status == 200) return GraphProbe::kOk;
  if (status == 401 || status == 403) return GraphProbe::kRefused;
  return status == 404 ? GraphProbe::kNoFolder : GraphProbe::kFailed;
}

// Whether the badmail folder is there, into *look; left as it was when
// that cannot be told. The folder is never made here.
void LookForBadmail(GraphClient* client, const Settings& s, FolderLook* look) {
  const std::string name =
      s.graph_badmail_folder.empty() ? GraphStoreSettings().badmail_folder : s.graph_badmail_folder;
  std::string id;
  if (FindGraphFolder(client, name, &id).ok()) {
    *look = id.empty() ? FolderLook::kMissing : FolderLook::kThere;
  }
}

}  // namespace

bool GraphChosen(const Settings& s) { return !s.graph_user.empty(); }

std::shared_ptr<CredentialSource> MakeGraphCredentials(const Settings& s,
                                                       std::shared_ptr<TokenCache> tokens) {
  if (!s.graph_token_file.empty()) return MakeTokenFileSource(s.graph_user, s.graph_token_file);
  if (!s.oauth2.client_id.empty()) {
    // A token is good only for the cloud of the Graph it was asked for: a
    // national cloud's GraphUrl asks for that Graph's own scope.
    const std::string scope =
        s.graph_url.empty() ? std::string() : oauth2::DefaultScopeOf(s.graph_url);
    return MakeCredentialSource(s.oauth2, s.graph_user, scope.empty() ? kGraphScope : scope,
                                std::move(tokens));
  }
  return std::make_shared<NoCredentials>();
}

std::unique_ptr<MailStore> MakeGraphStore(const Settings& s, const PartContext& context) {
  GraphStoreSettings settings;
  settings.account = AccountOf(s);
  if (!s.graph_folder.empty()) settings.folder = s.graph_folder;
  if (!s.graph_badmail_folder.empty()) settings.badmail_folder = s.graph_badmail_folder;
  settings.max_mail_bytes = static_cast<uint64_t>(s.max_mail_bytes);
  settings.delta_seconds = s.graph_delta_seconds;
  if (!s.output_directory.empty()) {
    settings.delta_file = s.output_directory + "/" + kGraphDeltaName;
  }
  if (!s.graph_processed_folder.empty()) settings.processed_folder = s.graph_processed_folder;
  settings.claim_folder = s.graph_claim_folder;
  settings.keep_processed_days = s.keep_processed_days;
  settings.claim_timeout_seconds = s.claim_timeout_seconds;
  return MakeGraphStore(settings, MakeGraphCredentials(s, context.tokens), context.notes);
}

std::unique_ptr<Transport> MakeGraphTransport(const Settings& s, const PartContext& context) {
  GraphTransportSettings settings;
  settings.account = AccountOf(s);
  return MakeGraphTransport(settings, MakeGraphCredentials(s, context.tokens));
}

GraphProbe ProbeGraph(const Settings& s, long* status, FolderLook* badmail, std::string* answer) {
  *status = 0;
  std::string ignored;
  if (!answer) answer = &ignored;
  answer->clear();
  const std::shared_ptr<CredentialSource> credentials = MakeGraphCredentials(s, nullptr);
  Login login;
  const Result got = credentials->Get(&login);
  if (!got.ok()) {
    Complain(got.Text());
    *answer = got.reason;
    return got.code == connector::kConnectionFailed ? GraphProbe::kTokenUnreachable
                                                    : GraphProbe::kNoToken;
  }
  GraphClient client(AccountOf(s), credentials.get());
  GraphRequest request;
  const std::string folder = s.graph_folder.empty() ? GraphStoreSettings().folder : s.graph_folder;
  request.url = client.UserUrl("/mailFolders/" + GraphClient::Escape(folder) + "?$select=id");
  GraphResponse response;
  const Result called = client.Call(request, &response);
  if (!called.ok()) {
    Complain(called.Text());
    *answer = called.reason;
    return called.code == connector::kCredentialsMissing ? GraphProbe::kNoToken
                                                         : GraphProbe::kUnreachable;
  }
  if (!response.problem.empty()) Complain(response.problem);
  *status = response.status;
  *answer = std::to_string(response.status) + " " + response.error_code;
  const GraphProbe probe = ProbeOfStatus(response.status);
  if (probe == GraphProbe::kOk && badmail) LookForBadmail(&client, s, badmail);
  return probe;
}

}  // namespace mailbox
