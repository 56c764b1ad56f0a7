// Reading the instance's option values, as the host fills them in.
#ifndef JX_PLUGIN_OPTIONS_H
#define JX_PLUGIN_OPTIONS_H

#include <stdint.h>

#include "descriptor.h"

inline const jx_option &opcua_option_of(const jx_instance *inst, opcua_option which) {
    return inst->options->options[which];
}

inline const char *opcua_text_option(const jx_instance *inst, opcua_option which) {
    return opcua_option_of(inst, which).value.text;
}

// Integer values live in the 64-bit field; read it whole and narrow, which
// stays right on a big-endian build.
inline int32_t opcua_int_option(const jx_instance *inst, opcua_option which) {
    return static_cast<int32_t>(opcua_option_of(inst, which).value.integer);
}

inline bool opcua_flag_option(const jx_instance *inst, opcua_option which) {
    return jx_boolean_option_set(&opcua_option_of(inst, which));
}

#endif
