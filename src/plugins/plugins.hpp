#pragma once
// Factories of the plug-ins the host registers, one folder each.
#include <memory>

#include "framework/app.hpp"

namespace lumora::plugins {

std::unique_ptr<framework::Plugin> make_deep_link_plugin();
std::unique_ptr<framework::Plugin> make_shell_plugin();
std::unique_ptr<framework::Plugin> make_dialog_plugin();
std::unique_ptr<framework::Plugin> make_fs_plugin();
std::unique_ptr<framework::Plugin> make_http_plugin();
std::unique_ptr<framework::Plugin> make_process_plugin();
std::unique_ptr<framework::Plugin> make_sql_plugin();
std::unique_ptr<framework::Plugin> make_updater_plugin();

}  // namespace lumora::plugins
