// Abstract base class of every host plug-in.
//
// The host calls these through the table of virtual operations, so their
// order (destructor, execute, initPlugin) is part of the host interface.
#ifndef VELMORA_PLUGIN_TMZRPLUGININTERFACE_H
#define VELMORA_PLUGIN_TMZRPLUGININTERFACE_H

class TMZRPluginInterface {
public:
    virtual ~TMZRPluginInterface() {}
    /// One complete run; true (1) or false (0).
    virtual bool execute() = 0;
    /// Called once before any execute; false refuses the host.
    virtual bool initPlugin() = 0;
};

#endif
