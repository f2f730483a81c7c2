// The sender and the recipients of a received mail as correspondents.
#include "driver/driver.h"
#include "driver/inbound/recipient_name.h"
#include "driver/inbound/send_time.h"
#include "driver/log/trace_log.h"
#include "platform/clock.h"

void CViaEXCHOL::ParseFromLine(std::string from_line, CMessage* message) {
  WriteTraceLine("ParseFromLine");
  // The sender splits at the last at sign; recipients split at the first.
  const size_t at = from_line.rfind('@');
  const std::string before = at == std::string::npos ? std::string() : from_line.substr(0, at);
  const std::string after = at == std::string::npos ? from_line : from_line.substr(at + 1);
  message->Sender.PutCorrespondent(before, MVIA_MAIL_SENDER, from_line, "", after, "", from_line,
                                   "", before, COPY_ORIGINATOR, "", "", "", ADDRESS_NAME);
}

void CViaEXCHOL::ParseToLine(std::string name, std::string organisation, std::string local_part,
                             std::string address, CMessage* message) {
  WriteTraceLine("ParseToLine");
  WriteTraceLine(name);
  WriteTraceLine(organisation);
  WriteTraceLine(local_part);
  WriteTraceLine(address);
  // A display name that is only the address says nothing more.
  if (address == name) name.clear();
  if (address == organisation) organisation.clear();
  auto* recipient = new CCorrespondent();
  recipient->PutCorrespondent(name, MVIA_MAIL_RECIPIENT, local_part, "", "", "", "", "", name,
                              COPY_TO, "", "", "", ADDRESS_MAIL);
  recipient->Organisation = organisation;
  message->AddRecipient(recipient);
}

void CViaEXCHOL::ParseRecipientName(std::string text, std::string& name,
                                    std::string& organisation) {
  inbound::ParseRecipientText(text, &name, &organisation);
}

void CViaEXCHOL::ParseSendTime(std::string text, int& year, int& month, int& day, int& hour,
                               int& minute, int& second) {
  inbound::ParseSendTime(text, &year, &month, &day, &hour, &minute, &second, platform::LocalNow());
}
