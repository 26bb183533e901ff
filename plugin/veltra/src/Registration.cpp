#include "VeltraPlugin.h"

// The library's one export: the program's registrar gets the channel "smart_card_ssl".
extern "C" VELTRA_EXPORT void VeltraPluginRegisterWithRegistrar(VeltraRegistrar* registrar)
{
    veltra::registerVeltraPlugin(registrar, veltra::systemPcsc());
}
