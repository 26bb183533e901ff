#include "taxcore/AuditPackage.h"
