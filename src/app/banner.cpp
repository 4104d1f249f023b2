#include <string>

#include "app/app.hpp"

namespace brivel::app {

void PrintStartupBanner(std::ostream& out, std::string_view local_url, bool setup_needed) {
  const std::string rule(59, '=');
  std::string text;
  text += rule + "\n";
  text += "\n";
  text += "  Brivel 已启动 | Brivel is running\n";
  text += "  访问地址 | Address: ";
  text += local_url;
  text += "\n";
  if (setup_needed) {
    text += "\n";
    text += "  [ 首次配置 | Initial setup required ]\n";
    text += "  请在网页设置页直接创建管理员密码。\n";
    text += "  Create an administrator password directly on the web setup page.\n";
  }
  text += "\n";
  text += "  按 Ctrl+C 停止服务 | Press Ctrl+C to stop.\n";
  text += "\n";
  text += rule + "\n";
  out << text << std::flush;
}

}  // namespace brivel::app
