// The driver object. It adds no members to CMovDriver: all of its state is
// the base's and the process-wide DriverState, so the service can supply
// storage of sizeof(CMovDriver) for it.
//
// Its methods live with their subsystem:
//   driver/       construction, the small operations, load and unload
//   log/          WriteErrorLog (and the free trace functions)
//   connector/    ReportConnectorResult (StartConnector is free)
//   inbound/      polling, conversion, parsers, file intake
//   outbound/     delivery
//   maintenance/  errored-message restore, the extension setting
#pragma once

#include <string>

#include "connector/codec.h"
#include "host/msgobj.h"
#include "platform/oleauto.h"

class CViaEXCHOL : public CMovDriver {
 public:
  CViaEXCHOL(CService* service, CMessage* message);
  ~CViaEXCHOL() override;

  int RestoreErrMessages() override;
  int GetNextMessage() override;
  int PutMessage() override;
  int IsInitialised() override;
  int TestInstall() override;
  std::string GetDriverName() override;

  // Inbound.
  int GetTheMessage(const connector::InboundMail& mail);
  void ParseFromLine(std::string from_line, CMessage* message);
  void ParseToLine(std::string name, std::string organisation, std::string local_part,
                   std::string address, CMessage* message);
  void ParseRecipientName(std::string text, std::string& name, std::string& organisation);
  void ParseSendTime(std::string text, int& year, int& month, int& day, int& hour, int& minute,
                     int& second);
  // False when the file could not be taken in and the mail must not be
  // submitted without it (an empty file or an empty path is not a loss).
  bool AddMessageFile(std::string source_path, int is_attachment);
  // Take a source into the store at a new name written into `stored` (256
  // bytes); empty, or why the mail lost the file.
  std::string TakeInAttachment(const std::string& source_path, const std::string& extension,
                               char* stored);
  std::string TakeInBody(const std::string& source_path, char* stored);
  int ConvertHtmlToText(std::string input_path, std::string output_path);

  // Outbound.
  int PutTheMessage(CMessage* message);

  // Errors and maintenance.
  void ReportConnectorResult(int code);
  void WriteErrorLog(std::string text);
  int Extension_Installed(std::string extension);

  // The service's settings file: DataDirectory + "Driver.ini".
  std::string ServiceSettingsPath() const;
};

static_assert(sizeof(CViaEXCHOL) == sizeof(CMovDriver), "the driver object adds no members");
