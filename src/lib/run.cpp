/*
 * Assembles the application and runs its event loop. run_with puts the plug-ins and the command
 * handler on a builder, has create_context build the context on a separate thread, and only then
 * builds the app, registers the deep-link schemes and enters the loop. The worker and its creator
 * share one ContextThread in the creator's stack frame; the join keeps it valid and lets the
 * creator read it without a lock.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "config/build_context.hpp"
#include "framework/panic.hpp"
#include "lib/native_commands.hpp"
#include "lib/secret_store.hpp"
#include "plugins/deep-link/plugin.hpp"
#include "plugins/plugins.hpp"

namespace lumora {

using framework::panic;

namespace {

struct ContextThread {
  const RunHooks* hooks;
  framework::EmbeddedAssets assets;
  std::optional<framework::AppContext> context;
  bool panicked = false;
};

void* context_thread_body(void* data) {
  auto* job = static_cast<ContextThread*>(data);
  pthread_setname_np(pthread_self(), "gen-context");
  // An exception must not leave a thread's start routine, so each one ends up as the panicked
  // flag. A Panic gets no report here; other exceptions have theirs written first.
  try {
    job->context.emplace(job->hooks->build_context(std::move(job->assets)));
  } catch (const framework::Panic&) {
    job->panicked = true;
  } catch (const std::exception& e) {
    framework::write_panic_report(e.what());
    job->panicked = true;
  } catch (...) {
    // Anything else thrown here would otherwise end the process with abort's status, not 101.
    framework::write_panic_report(framework::unknown_exception_message);
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

RunHooks default_run_hooks() {
  return {.embedded_assets = framework::embedded_assets, .build_context = config::build_context};
}

void register_plugins(framework::Builder& builder) {
  builder.plugin(plugins::make_deep_link_plugin())
      .plugin(plugins::make_shell_plugin())
      .plugin(plugins::make_dialog_plugin())
      .plugin(plugins::make_fs_plugin())
      .plugin(plugins::make_http_plugin())
      .plugin(plugins::make_process_plugin())
      .plugin(plugins::make_sql_plugin())
      .plugin(plugins::make_updater_plugin());
}

framework::AppContext create_context(const RunHooks& hooks) {
  ContextThread job{.hooks = &hooks, .assets = hooks.embedded_assets(), .context = std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A stack size the system refuses skips the thread's creation, and the one check below covers
  // both failures.
  int error = pthread_attr_setstacksize(&attr, hooks.context_stack_size);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    framework::write_error_line("the generated context panicked during its creation");
    // Ends the process at once, without running destructors or atexit handlers.
    std::_Exit(framework::panic_exit_status);
  }
  return std::move(*job.context);
}

void run_with(const RunHooks& hooks) {
  framework::Builder builder;
  register_plugins(builder);
  // The secret store is asked first; invoke_handler sees the call only when that returned false,
  // so a call is never answered by both.
  builder.invoke_handler([](framework::Invocation& call) { return secret_store_handler(call) || invoke_handler(call); });
  auto context = create_context(hooks);
  auto app = std::move(builder).build(std::move(context));
  if (!app) panic("启动应用失败: " + app.error());

  auto* deep_link = app.value()->plugin<plugins::deep_link::DeepLinkPlugin>("deep-link");
  if (!deep_link) panic("state not managed: DeepLinkPlugin");
  // A failed registration is only logged and startup goes on, unlike the two failures above, which
  // panic.
  if (auto registered = deep_link->register_all(); !registered)
    framework::write_error_line("deep-link registration skipped: " + registered.error());

  app.value()->run([](const framework::RunEvent&) {});
}

void run() { run_with(default_run_hooks()); }

}  // namespace lumora
