// A stand-in Quill for wizard tests: it answers both probes the way a
// compatible Quill does, and when started for real it prints QUILL-RAN.
#pragma once

namespace pqtest {

inline constexpr const char* kCompatibleQuill =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  --version) echo 'quill-cli 9.9.9' ;;\n"
    "  exec) echo 'usage: --profile <name>.config.toml' ;;\n"
    "  *) echo QUILL-RAN ;;\n"
    "esac\n";

}  // namespace pqtest
