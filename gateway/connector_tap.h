// The connector tap: for `mailgate poll --spool`, mailgate stands between
// the driver and the connector component, so each spooled record can name
// the mail it came from. The driver deletes a mail from the connector inside
// GetNextMessage, just before it answers 1, and gives no record field for
// the mail's identifier; the tap passes every call on unchanged and keeps
// the identifier of the last DeleteMessage.
#pragma once

#include <string>

namespace gateway {

// From now on, connectors this process creates are created through the
// tap. Call before the driver creates its connector.
void InstallConnectorTap();

// The identifier (UTF-8) the driver last asked the connector to delete,
// forgotten as it is read; empty when it asked for none since.
std::string TakeDeletedMailId();

}  // namespace gateway
