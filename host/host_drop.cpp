// The host controller's drop-target route, the paste at a point and the native drop of staged files.
#include "host/host_controller.h"
#include "sys/log.h"

namespace mk {

void HostController::makeDropServices(HostControllerOptions& options) {
  auto windows = options.windows ? std::move(options.windows) : makeX11WindowList();
  std::shared_ptr<PermissionProbe> permissions = permissions_;
  std::function<bool()> mayPost = [permissions] { return permissions->inputControl(); };
  // One sink for the paste and the drag, made when the first of them needs it.
  auto makeSink = options.inputSink;
  auto sharedSink = std::make_shared<std::shared_ptr<InputEventSink>>();
  std::function<std::shared_ptr<InputEventSink>()> sink;
  if (makeSink) {
    sink = [makeSink, sharedSink] {
      if (!*sharedSink) *sharedSink = makeSink();
      return *sharedSink;
    };
  }

  DropTargetProbe::Options probe;
  probe.windows = windows;
  probe.displayBounds = displayBounds_;
  probe.inputSink = sink;
  probe.hasPostEventAccess = mayPost;
  probe.clock = clock_;
  probe.folderScript = options.folderScript;
  dropProbe_ = DropTargetProbe::create(std::move(probe));

  std::shared_ptr<DisplayBoundsSource> bounds = displayBounds_;
  std::shared_ptr<PlatformDisplays> displays = displays_;
  NativeFileDrag::Options drag;
  drag.hasPostEventAccess = mayPost;
  drag.displayBounds = [bounds](uint32_t id) { return bounds->displayBounds(id); };
  drag.primaryDisplayHeight = [bounds, displays]() -> double {
    auto main = displays->mainDisplayID();
    auto b = main ? bounds->displayBounds(*main) : std::nullopt;
    return b ? b->height : 0;
  };
  drag.timeoutSeconds = 1.5;
  drag.inputSink = sink;
  drag.dragSource = options.dragSource;
  drag.clock = clock_;
  nativeFileDrag_ = NativeFileDrag::create(std::move(drag));
}

uint32_t HostController::displayOrMain(const std::optional<std::string>& display) const {
  if (display)
    if (auto id = resolveDisplayID(*display)) return *id;
  return displays_->mainDisplayID().value_or(0);
}

asio::awaitable<nlohmann::json> HostController::dropTargetAt(std::optional<std::string> display, double x, double y) {
  auto self = shared_from_this();
  auto target = co_await dropProbe_->targetAt(displayOrMain(display), x, y);
  if (!target) target = DropTargetResult::downloads();  // the window list always answers; this is its fallback
  if (target->kind == "folder" && target->path) transfer().registerProbedFolder(*target->path);
  nlohmann::json doc{{"kind", target->kind}, {"label", target->label}, {"pasteShortcut", target->pasteShortcut}};
  if (target->path) doc["path"] = *target->path;
  co_return doc;
}

asio::awaitable<bool> HostController::pasteClipboardFilesAt(std::vector<PlatformTransfer::ResolvedClipboardFile> files,
                                                            uint32_t display, double x, double y) {
  auto self = shared_from_this();
  try {
    transfer().writeFilesToPasteboard(files);
  } catch (const std::exception& e) {
    logLine("Clipboard", std::string("the files could not be put on the clipboard: ") + e.what());
    co_return false;
  }
  co_return co_await dropProbe_->clickAndPaste(display, x, y);
}

asio::awaitable<nlohmann::json> HostController::pasteOrDropFiles(const std::vector<std::string>& names,
                                                                 std::optional<std::string> display, double x,
                                                                 double y) {
  auto self = shared_from_this();
  auto files = transfer().resolveClipboardFiles(names);
  const uint32_t id = displayOrMain(display);
  std::vector<std::filesystem::path> urls;
  for (const auto& f : files) urls.push_back(f.fileURL);
  std::weak_ptr<HostController> weak = self;
  std::function<asio::awaitable<bool>()> fallback = [weak, files, id, x, y]() -> asio::awaitable<bool> {
    auto host = weak.lock();
    if (!host) co_return false;
    co_return co_await host->pasteClipboardFilesAt(files, id, x, y);
  };
  NativeDropResult r = co_await nativeFileDrag_->drop(std::move(urls), x, y, id, std::move(fallback));
  if (r.pending) co_return nlohmann::json{{"pasted", false}, {"dropped", false}, {"pending", true}};
  co_return nlohmann::json{{"pasted", r.pasted}, {"dropped", r.dropped}};
}

}  // namespace mk
