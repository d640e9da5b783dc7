// The program that shows a converted file. Pictrel is registered for every image type it reads,
// so the desktop's default may be Pictrel itself, which would only add the file to its queue.
#pragma once

#include <gio/gio.h>

#include <string>

namespace pxl::shell {

// The desktop's default program for the file's type unless that is `self_id` (a desktop file id
// such as "com.example.app.desktop"), else the first other program registered for the type; null
// when there is none. The caller owns the result.
GAppInfo* viewer_for(const std::string& path, const std::string& self_id);

}  // namespace pxl::shell
