// Operations still to come; they answer as a driver without them would.
#include "driver/driver.h"

int CViaEXCHOL::GetNextMessage() { return 0; }
int CViaEXCHOL::PutTheMessage(CMessage*) { return -1; }
