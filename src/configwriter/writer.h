// The configuration writer for Quill's files.
#pragma once

namespace pq::configwriter {}
