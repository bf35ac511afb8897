// Stand-in recognition program: speaks the whole JSON-lines protocol over stdin/stdout.
// It prepares real page images from pictures and PDF pages; "recognition" answers with the
// MusicXML stored beside the source file (see README.md for the rule).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <nlohmann/json.hpp>
#include <poppler.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// ---- faults for the reliability tests (OMR_STANDIN_FAULT, comma-separated) ----
struct Faults {
  // Both lists may hold several commands, one for each item of the setting, and "*" stands for any
  // command.
  std::vector<std::string> exit_on;    // exit-on:<cmd>   exit with code 1 on receiving <cmd>
  std::vector<std::string> silent_on;  // silent-on:<cmd> never reply to <cmd>
  bool garbage = false;                // garbage         noise lines before every reply, CRLF line ends
  bool huge_line = false;              // huge-line       "ping" answers with a line of OMR_STANDIN_HUGE_BYTES
  bool stall_recognize = false;        // stall-recognize "recognize" reports one page, then falls silent
};

// Unknown items are skipped without a message. "exit-on:init,garbage" gives exit_on = {"init"} and
// garbage = true.
Faults read_faults() {
  Faults f;
  const char* setting = std::getenv("OMR_STANDIN_FAULT");
  if (!setting) return f;
  std::stringstream in(setting);
  std::string item;
  while (std::getline(in, item, ',')) {
    // 8 and, below, 10 are the lengths of the prefixes "exit-on:" and "silent-on:", so what
    // remains is the bare command name.
    if (item.starts_with("exit-on:")) f.exit_on.push_back(item.substr(8));
    else if (item.starts_with("silent-on:")) f.silent_on.push_back(item.substr(10));
    else if (item == "garbage") f.garbage = true;
    else if (item == "huge-line") f.huge_line = true;
    else if (item == "stall-recognize") f.stall_recognize = true;
  }
  return f;
}

// Read once during static initialisation, before main runs, and constant from then on. Changing
// the variable later has no effect.
const Faults faults = read_faults();

bool listed(const std::vector<std::string>& list, const std::string& cmd) {
  for (const auto& c : list)
    if (c == cmd || c == "*") return true;
  return false;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  // Unset and empty both give the fallback. Text without a leading number gives 0 instead, and
  // "20ms" gives 20.
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- output ----
void emit_line(const std::string& text) {
  // The flush matters because stdout is normally a pipe: without it a line could sit in the buffer
  // while the reader waits for it.
  std::cout << text << (faults.garbage ? "\r\n" : "\n") << std::flush;
}

// An indent of -1 keeps the message on one line, and line breaks inside strings are escaped, so
// one message is one protocol line. Invalid UTF-8, possible in file names, is replaced instead of
// making dump() throw.
void emit(const json& message) { emit_line(message.dump(-1, ' ', false, json::error_handler_t::replace)); }

void emit_event(const std::string& event, const json& data = nullptr) {
  json m = {{"type", "event"}, {"event", event}};
  // Without data the key is left out altogether rather than sent as null.
  if (!data.is_null()) m["data"] = data;
  emit(m);
}

// A failure whose text goes to the client unchanged. It does not derive from std::exception, so
// handle() catches it separately and adds no prefix.
struct Failure {
  std::string message;
};

// ---- GLib helpers ----
template <typename T>
struct GObjectPtr {
  T* p = nullptr;
  // Takes over the caller's reference without adding one, and the destructor gives it back.
  // Copying is deleted because two owners would release the same reference twice.
  explicit GObjectPtr(T* ptr = nullptr) : p(ptr) {}
  GObjectPtr(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
};

// Takes ownership of the error and frees it, so the caller must not use the pointer afterwards.
// Null is accepted and gives a general text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::string cache_dir() {
  auto dir = fs::path(g_get_user_cache_dir()) / "omr-sidecar" / "pages";
  // Does nothing when the folder is already there. If it cannot be created this throws, and
  // handle() turns the exception into an error reply.
  fs::create_directories(dir);
  return dir.string();
}

std::string lower_extension(const fs::path& path) {
  auto ext = path.extension().string();
  // tolower is undefined for negative values, which a plain char above 0x7f may have, hence the
  // cast. The dot stays: "SCAN.PDF" gives ".pdf".
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string png_data_url(GdkPixbuf* page, int max_width) {
  int w = gdk_pixbuf_get_width(page), h = gdk_pixbuf_get_height(page);
  // Small pages are never enlarged: the width is the smaller of the page's own and the limit.
  int tw = std::min(w, max_width);
  // Keeps the proportions, multiplying in long long so that large scans do not overflow an int. A
  // 1240 x 1754 page at width 240 becomes 240 x 339. The lower bound of 1 covers very wide, flat
  // images, whose height would round down to 0.
  int th = std::max(1, static_cast<int>(static_cast<long long>(h) * tw / w));
  GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(page, tw, th, GDK_INTERP_BILINEAR));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(scaled.get(), &buffer, &size, "png", &error, nullptr))
    throw Failure{"无法生成缩略图: " + take_error(error)};
  // The base64 text and the PNG buffer are separate GLib allocations, and both must be released
  // with g_free once the URL holds its own copy.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(buffer), size);
  std::string url = std::string("data:image/png;base64,") + b64;
  g_free(b64);
  g_free(buffer);
  return url;
}

// One page image written into the cache, with a note of the file it came from.
json make_page(GdkPixbuf* page, const std::string& original) {
  // A random id gives the pages of one PDF, and repeated imports of one file, cache names of their
  // own.
  gchar* uuid = g_uuid_string_random();
  std::string id = std::string("page_") + uuid;
  g_free(uuid);
  auto image = (fs::path(cache_dir()) / (id + ".png")).string();
  GError* error = nullptr;
  if (!gdk_pixbuf_save(page, image.c_str(), "png", &error, nullptr))
    throw Failure{"无法写入页面图像 " + image + ": " + take_error(error)};
  // The note has the image's name with ".source" in place of ".png". source_of() relies on that
  // pairing to get from a cached page back to the user's file.
  std::ofstream(fs::path(image).replace_extension(".source")) << original;
  return {{"id", id},
          {"originalPath", original},
          {"imagePath", image},
          {"thumbnail", png_data_url(page, 240)},
          {"preview", png_data_url(page, 960)}};
}

void prepare_pdf(const std::string& path, json& pages) {
  GError* error = nullptr;
  // Poppler opens documents by URI, and g_filename_to_uri accepts absolute paths only, so a
  // relative path is resolved first.
  gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &error);
  if (!uri) throw Failure{"无法读取文件 " + path + ": " + take_error(error)};
  GObjectPtr<PopplerDocument> doc(poppler_document_new_from_file(uri, nullptr, &error));
  g_free(uri);
  if (!doc.get()) throw Failure{"无法读取文件 " + path + ": " + take_error(error)};
  int count = poppler_document_get_n_pages(doc.get());
  if (count <= 0) throw Failure{"PDF 文件没有页面: " + path};
  // PDF sizes are in points, 72 to the inch, and pages are drawn at 150 dots per inch. An A4 page
  // of 595 x 842 points becomes 1239 x 1754 pixels.
  constexpr double scale = 150.0 / 72.0;
  for (int i = 0; i < count; ++i) {
    GObjectPtr<PopplerPage> page(poppler_document_get_page(doc.get(), i));
    double pw = 0, ph = 0;
    poppler_page_get_size(page.get(), &pw, &ph);
    int w = std::max(1, static_cast<int>(pw * scale)), h = std::max(1, static_cast<int>(ph * scale));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    // PDF pages usually do not paint their own paper and a new surface starts out black, so white
    // goes on first. It is painted before the scaling, in pixel units.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, scale, scale);
    poppler_page_render_for_printing(page.get(), cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    // The PNG carries the picture from cairo's pixel layout to that of GdkPixbuf. The process id
    // keeps two running programs that share the cache from overwriting each other's file. Within
    // one process the name is reused page after page, which works because pages are rendered one
    // at a time.
    auto rendered = (fs::path(cache_dir()) / ("render-" + std::to_string(::getpid()) + ".png")).string();
    auto written = cairo_surface_write_to_png(surface, rendered.c_str());
    // The surface has no owning wrapper, so it is released before the status check can throw.
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) throw Failure{"无法渲染 PDF 页面: " + path};
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_file(rendered.c_str(), &error));
    // The file is removed before the result is checked, so a failed load does not leave it behind.
    fs::remove(rendered);
    if (!pixbuf.get()) throw Failure{"无法渲染 PDF 页面: " + path + ": " + take_error(error)};
    pages.push_back(make_page(pixbuf.get(), path));
  }
}

void prepare_image(const std::string& path, json& pages) {
  GError* error = nullptr;
  GObjectPtr<GdkPixbuf> loaded(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (!loaded.get()) throw Failure{"无法读取文件 " + path + ": " + take_error(error)};
  // Cameras often store a photo sideways with an orientation tag. This returns a separate
  // reference with the rotation applied, so both pointers own one.
  GObjectPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(loaded.get()));
  pages.push_back(make_page(upright.get() ? upright.get() : loaded.get(), path));
}

// One bad path fails the whole request: the exception drops the pages collected so far, and the
// client gets an error instead of a partial list.
json prepare_files(const json& params) {
  const auto& paths = params.at("file_paths");
  json pages = json::array();
  for (const auto& p : paths) {
    auto path = p.get<std::string>();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw Failure{"文件不存在: " + path};
    // The extension alone decides which loader runs. A file whose content does not fit its name
    // fails later, inside that loader.
    auto ext = lower_extension(path);
    if (ext == ".pdf") prepare_pdf(path, pages);
    else if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".tif" || ext == ".tiff")
      prepare_image(path, pages);
    else throw Failure{"不支持的文件类型: " + path};
  }
  return {{"pages", pages}};
}

// ---- "recognition" ----
struct ScoreInfo {
  std::string title, composer;
  long systems = 0, measures = 0;
};

std::string xpath_string(xmlXPathContextPtr ctx, const char* expr) {
  xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx);
  std::string out;
  if (r) {
    xmlChar* s = xmlXPathCastToString(r);
    // The cast allocates a new string, which must go back through xmlFree. An element that does
    // not exist gives an empty string, not an error.
    out = reinterpret_cast<const char*>(s);
    xmlFree(s);
    xmlXPathFreeObject(r);
  }
  return out;
}

long xpath_number(xmlXPathContextPtr ctx, const char* expr) {
  xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx);
  long n = 0;
  if (r) {
    n = static_cast<long>(xmlXPathCastToNumber(r));
    xmlXPathFreeObject(r);
  }
  return n;
}

std::string trimmed(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // Text of nothing but blanks has no first character to keep and gives an empty string. "  a b
  // \n" gives "a b", with the inner blank kept.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

ScoreInfo read_score(const std::string& xml, const std::string& path) {
  // No network, no entity expansion, no external DTD: the DOCTYPE of MusicXML is left alone.
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), path.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) throw Failure{"MusicXML 无法解析: " + path};
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  ScoreInfo info;
  info.title = trimmed(xpath_string(ctx, "string(/*/work/work-title)"));
  // The movement title is a fallback, used when the work title is missing or blank.
  if (info.title.empty()) info.title = trimmed(xpath_string(ctx, "string(/*/movement-title)"));
  info.composer = trimmed(xpath_string(ctx, "string(/*/identification/creator[@type='composer'])"));
  // In a partwise score the parts run through the same measures, so the first part is enough.
  // Adding up all parts would multiply the count. Another root element gives 0.
  info.measures = xpath_number(ctx, "count(/score-partwise/part[1]/measure)");
  // The first measure is left out because it starts the first system anyway, and the + 1 below
  // stands for that system. With breaks marked at measures 1, 5 and 9 this counts 2, which makes 3
  // systems.
  long breaks = xpath_number(ctx,
                             "count(/score-partwise/part[1]/measure[position() > 1]"
                             "/print[@new-system='yes' or @new-page='yes'])");
  info.systems = info.measures > 0 ? breaks + 1 : 0;
  // The context points into the document, so it is freed first. info holds copies and outlives
  // both.
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  return info;
}

// The file a page image came from: the note that prepare_files left beside it, else the image itself.
std::string source_of(const std::string& image) {
  std::ifstream note(fs::path(image).replace_extension(".source"));
  std::string original;
  // A missing, unreadable or empty note leads to the image itself, so a picture that was never
  // prepared can still find a score in its own folder.
  if (note && std::getline(note, original) && !original.empty()) return original;
  return image;
}

// "<dir>/<stem>.musicxml"; for a page file "<name>-<n>.<ext>" also "<dir>/<name>.musicxml".
std::optional<fs::path> musicxml_beside(const fs::path& source) {
  std::error_code ec;
  auto candidate = source.parent_path() / (source.stem().string() + ".musicxml");
  if (fs::is_regular_file(candidate, ec)) return candidate;
  auto stem = source.stem().string();
  auto dash = stem.find_last_of('-');
  // The suffix after the last dash must be digits and must not be empty. "waltz-2.png" falls back
  // to "waltz.musicxml", while "waltz-a.png" does not. The size test is needed for "waltz-": a
  // search from the end finds no non-digit and would pass as a number.
  if (dash != std::string::npos && dash + 1 < stem.size() &&
      stem.find_first_not_of("0123456789", dash + 1) == std::string::npos) {
    candidate = source.parent_path() / (stem.substr(0, dash) + ".musicxml");
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Set by a successful init and never cleared, so a later init that fails leaves recognition
// available.
bool engine_ready = false;

// An empty result means that no reply is to be sent at all, which reply() honours. Errors travel
// as exceptions instead.
std::optional<json> recognize(const json& params) {
  if (!engine_ready) throw Failure{"引擎未初始化"};
  const auto& paths = params.at("image_paths");
  if (!paths.is_array() || paths.empty()) throw Failure{"没有要识别的页面"};
  auto started = std::chrono::steady_clock::now();
  long delay = env_number("OMR_STANDIN_PAGE_DELAY_MS", 50);
  std::optional<fs::path> score;
  std::string first_source;
  const auto n = paths.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto image = paths[i].get<std::string>();
    std::error_code ec;
    if (!fs::is_regular_file(image, ec)) throw Failure{"页面图像不存在: " + image};
    auto source = source_of(image);
    if (first_source.empty()) first_source = source;
    // The first page with a score beside its source decides for the whole request. Later pages are
    // still checked for existence and still report progress.
    if (!score) score = musicxml_beside(source);
    sleep_ms(delay);
    // Sent after the page's delay, so the value counts finished pages: four pages report 0.25,
    // 0.5, 0.75 and 1.
    emit({{"type", "progress"},
          {"stage", "recognizing"},
          {"progress", static_cast<double>(i + 1) / static_cast<double>(n)},
          {"message", "正在识别第 " + std::to_string(i + 1) + "/" + std::to_string(n) + " 页"}});
    if (faults.stall_recognize) return std::nullopt;
  }
  // Checked after the loop, so the client sees full progress before this error. The message names
  // the source of the first page.
  if (!score) throw Failure{"未安装识别模型，且源文件旁没有 MusicXML: " + first_source};
  std::ifstream in(*score, std::ios::binary);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto info = read_score(xml, score->string());
  // The score's own title wins, and the request's "title" fills in when the score has none.
  auto title = info.title.empty() ? params.value("title", std::string()) : info.title;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return json{{"xml_content", xml},   {"num_pages", n},
              {"title", title},       {"composer", info.composer},
              {"num_systems", info.systems}, {"num_measures", info.measures},
              {"elapsed_sec", elapsed}};
}

json open_in_app(const json& params) {
  auto path = params.at("file_path").get<std::string>();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw Failure{"文件不存在: " + path};
  const char* setting = std::getenv("OMR_EDITOR_COMMAND");
  // An empty setting counts as unset, and the desktop's default program for the file is used.
  std::string editor = setting && *setting ? setting : "xdg-open";
  gint argc = 0;
  gchar** argv = nullptr;
  GError* error = nullptr;
  // Splits the command by shell quoting rules without running a shell. The path is added
  // afterwards as an argument of its own, so "editor --new" with "/a/my score.musicxml" gives
  // three arguments and the blank in the name does no harm.
  if (!g_shell_parse_argv(editor.c_str(), &argc, &argv, &error))
    throw Failure{"编辑器命令无效: " + take_error(error)};
  // The vector borrows the strings of argv and the buffer of file, so both must live until the
  // spawn call has returned. The list has to end with a null pointer.
  std::vector<gchar*> args(argv, argv + argc);
  std::string file = path;
  args.push_back(file.data());
  args.push_back(nullptr);
  // The editor must not write into our protocol stream.
  bool ok = g_spawn_async(nullptr, args.data(), nullptr,
                          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                   G_SPAWN_STDERR_TO_DEV_NULL),
                          nullptr, nullptr, nullptr, &error);
  g_strfreev(argv);
  // The spawn does not wait for the editor. Success means that it was started, not that it could
  // open the file.
  if (!ok) throw Failure{"无法启动编辑器: " + take_error(error)};
  return {{"opened", path}};
}

json init() {
  // Sent before the checks, so a failed init shows as engine_loading followed by an error reply,
  // without engine_ready.
  emit_event("engine_loading");
  const char* dir = std::getenv("OMR_MODEL_DIR");
  if (!dir || !*dir) throw Failure{"OMR_MODEL_DIR 未设置"};
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Failure{std::string("模型目录不存在: ") + dir};
  std::string device = std::getenv("OMR_DEVICE") ? std::getenv("OMR_DEVICE") : "";
  if (device.empty()) device = "cpu";
  if (device != "cpu") {
    // The notice goes to stderr because stdout carries nothing but protocol lines. Another device
    // is not an error: the reply names the device really used, cpu.
    std::cerr << "device " << device << " is not available here, using cpu" << std::endl;
    device = "cpu";
  }
  sleep_ms(env_number("OMR_STANDIN_LOAD_MS", 100));
  // Set before the event goes out, and the event goes out before the reply to init.
  engine_ready = true;
  emit_event("engine_ready");
  return {{"device", device}, {"model_dir", dir}};
}

json detect_devices() {
  return {{"devices",
           {{{"id", "cpu"}, {"name", "CPU"}, {"available", true}},
            {{"id", "cuda"}, {"name", "NVIDIA CUDA"}, {"available", false}},
            {{"id", "mps"}, {"name", "Apple Metal (MPS)"}, {"available", false}}}}};
}

json storage_info() {
  const char* dir = std::getenv("OMR_MODEL_DIR");
  std::uintmax_t cache_bytes = 0;
  std::error_code ec;
  // With the error code an unreadable folder gives an empty loop, not an exception. Subfolders are
  // not entered.
  for (const auto& entry : fs::directory_iterator(cache_dir(), ec))
    if (entry.is_regular_file(ec)) cache_bytes += entry.file_size(ec);
  return {{"model_dir", dir ? dir : ""},
          {"model_dir_exists", dir && fs::is_directory(dir, ec)},
          {"cache_dir", cache_dir()},
          {"cache_bytes", cache_bytes}};
}

json ping() {
  json data = {{"pong", true}, {"pid", ::getpid()}};
  // The default of 50L << 20 is 52,428,800 characters, sent as part of one single line to test the
  // reader's limits.
  if (faults.huge_line) data["blob"] = std::string(static_cast<std::size_t>(env_number("OMR_STANDIN_HUGE_BYTES", 50L << 20)), 'x');
  return data;
}

void reply(const std::string& id, const std::string& cmd, const std::optional<json>& data, const std::string* error) {
  // Two cases stay without an answer: a command listed as silent, and a result with neither data
  // nor error, as a stalled recognition returns.
  if (listed(faults.silent_on, cmd) || (!error && !data)) return;
  // The noise covers three kinds of line a reader must skip: plain text, an empty line, and
  // "null", which is valid JSON but not a message.
  if (faults.garbage) {
    emit_line("loading layer 3/12 ...");
    emit_line("");
    emit_line("null");
  }
  if (error) emit({{"type", "reply"}, {"id", id}, {"ok", false}, {"error", *error}});
  else emit({{"type", "reply"}, {"id", id}, {"ok", true}, {"data", *data}});
}

void handle(const json& request) {
  // Read outside the try block, since without a usable id there is nobody to reply to. A wrong
  // type throws to main, which reports an error message instead of a reply.
  auto id = request.at("id").get<std::string>();
  auto cmd = request.at("cmd").get<std::string>();
  json params = request.value("params", json::object());
  // Comes before any work or output, so to the client this looks like a crash on receiving the
  // command.
  if (listed(faults.exit_on, cmd)) std::exit(1);
  try {
    std::optional<json> data;
    if (cmd == "init") data = init();
    else if (cmd == "detect_devices") data = detect_devices();
    else if (cmd == "get_storage_info") data = storage_info();
    else if (cmd == "ping") data = ping();
    else if (cmd == "prepare_files") data = prepare_files(params);
    else if (cmd == "recognize") data = recognize(params);
    else if (cmd == "open_in_app") data = open_in_app(params);
    else if (cmd == "shutdown") {
      emit_event("shutting_down");
      // The reply has to go out here, as std::exit does not return to the common one below.
      // json(nullptr) is a value, so the client gets ok with data null, whereas an empty optional
      // would send nothing.
      reply(id, cmd, json(nullptr), nullptr);
      std::exit(0);
    } else throw Failure{"未知命令: " + cmd};
    reply(id, cmd, data, nullptr);
  } catch (const Failure& f) {
    reply(id, cmd, std::nullopt, &f.message);
  } catch (const json::exception& e) {
    // json::exception derives from std::exception, so this handler must stand before the general
    // one. It covers missing parameters and parameters of the wrong type.
    std::string message = std::string("参数无效: ") + e.what();
    reply(id, cmd, std::nullopt, &message);
  } catch (const std::exception& e) {
    // Every request gets its reply, or the front end would wait for its time-out.
    std::string message = std::string("命令失败: ") + e.what();
    reply(id, cmd, std::nullopt, &message);
  }
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  emit_event("started", {{"pid", ::getpid()}});
  std::string line;
  // Requests run one after another on this thread, so a command sent during a recognition waits
  // until that ends. The loop stops at the end of input, so the program also ends when its parent
  // closes the pipe.
  while (std::getline(std::cin, line)) {
    // Trimming removes the carriage return of CRLF input as well, and blank lines are skipped
    // without an answer.
    auto text = trimmed(line);
    if (text.empty()) continue;
    json request;
    try {
      request = json::parse(text);
      if (!request.is_object() || !request.contains("id") || !request.contains("cmd"))
        throw std::runtime_error("expected an object with id and cmd");
    } catch (const std::exception& e) {
      // Without a usable id this cannot be a reply, so it is a message of type "error". The loop
      // then goes on: one bad line does not end the program.
      emit({{"type", "error"}, {"error", std::string("无效请求: ") + e.what()}});
      continue;
    }
    // Catches what handle() lets through, such as an id that is not a string.
    try {
      handle(request);
    } catch (const std::exception& e) {
      emit({{"type", "error"}, {"error", std::string("无效请求: ") + e.what()}});
    }
  }
  return 0;
}
