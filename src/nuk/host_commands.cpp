// nuk hook install and uninstall, nuk use, and the record of the agent last
// used: what ties nuk to the assistant that hosts the agents.
#include <algorithm>
#include <functional>
#include <iostream>
#include <thread>

#include <qor/nukery.hpp>
#include <qor/sync_report.hpp>
#include <qor/text.hpp>
#include "commands.hpp"
#include "hook.hpp"
#include <qor/program.hpp>

namespace qor::cli {
namespace {

namespace fs = std::filesystem;

// HOME/.claude, where the assistant keeps its files.
std::optional<fs::path> host_dir() {
    auto home = program::env_path("HOME");
    if (!home || home->empty()) return std::nullopt;
    return *home / ".claude";
}

// A host file as it is: its bytes, and whether it is there at all (a
// dangling link is there, and unreadable).
struct HostFile {
    std::string text;
    bool exists = false;
    bool operator==(const HostFile&) const = default;
};

std::expected<HostFile, std::string> read_host_file(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return HostFile{};
    auto text = nukery::read_whole_file(path);
    if (!text) return std::unexpected(text.error().message());
    return HostFile{std::move(*text), true};
}

// Written as an editor writes it: a new sibling renamed over the file, the
// file a link names when it is a link (the user's dotfiles stay linked).
std::expected<void, std::string> write_host_file(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        target = fs::canonical(path, ec);
        if (ec) return std::unexpected(ec.message());
    }
    fs::create_directories(target.parent_path(), ec);
    if (auto written = nukery::write_replacing(target, text); !written) return std::unexpected(written.error().message());
    return {};
}

using Edit = std::function<std::expected<hook::Edited, std::string>(std::string_view)>;

// Edits a file the assistant may be writing at the same moment, in place:
// a file that is there but empty, or not yet JSON, is read again until it
// holds still (an empty object only when it stays empty), and one that
// changes between our read and our write is read and edited again.
std::expected<hook::Edited, std::string> edit_host_file(const fs::path& path, const Edit& edit) {
    constexpr int kAttempts = 20;
    constexpr std::chrono::milliseconds kPause{50};
    for (int attempt = 1;; ++attempt) {
        bool last = attempt == kAttempts;
        auto read = read_host_file(path);
        if (!read) return std::unexpected(read.error());
        auto edited = edit(read->text);
        bool unsettled = !edited || (read->exists && text::trim(read->text).empty());
        if (unsettled && !last) {
            std::this_thread::sleep_for(kPause);
            continue;
        }
        if (!edited || !edited->changed) return edited;
        if (auto now = read_host_file(path); now && *now == *read) {
            if (auto written = write_host_file(path, edited->text); !written) {
                return std::unexpected("cannot write it: " + written.error());
            }
            return edited;
        }
        if (last) return std::unexpected("it kept changing while nuk edited it");
        std::this_thread::sleep_for(kPause);
    }
}

std::expected<fs::path, std::string> settings_file(const std::optional<std::string>& given) {
    if (given) return fs::path(*given);
    auto dir = host_dir();
    if (!dir) return std::unexpected("HOME is not set; name the settings file with --settings");
    return *dir / "settings.json";
}

}  // namespace

int hook_install(const std::optional<std::string>& settings) {
    auto path = settings_file(settings);
    if (!path) {
        std::cerr << "nuk: error: " << path.error() << "\n";
        return 1;
    }
    auto self = program::self_executable();
    if (!self) {
        std::cerr << "nuk: error: cannot find nuk's own path: " << self.error().message() << "\n";
        return 1;
    }
    std::string nuk = *self;
    // The settings are JSON, which holds text: a path that is not UTF-8
    // would come out there as the name of another program.
    if (!text::valid_utf8(nuk)) {
        std::cerr << "nuk: error: nuk's own path, " << nukery::display_path(nuk)
                  << ", is not UTF-8 text, which the assistant's settings cannot hold; install nuk in a directory "
                     "whose name is UTF-8, then run nuk hook install again; nothing was written\n";
        return 1;
    }
    // The host runs the command through a shell: forward slashes on
    // Windows; on POSIX a backslash is a character of the name.
    if constexpr (program::kWindows) std::replace(nuk.begin(), nuk.end(), '\\', '/');
    std::string command = hook::prompt_hook_command(nuk);
    auto shown = nukery::display_path(*path);
    auto edited = edit_host_file(*path, [&](std::string_view text) { return hook::with_prompt_hook(text, command); });
    if (!edited) {
        std::cerr << "nuk: error: cannot add the prompt hook to " << shown << ": " << edited.error()
                  << "; nothing was written\n";
        return 1;
    }
    if (quiet()) return 0;
    if (!edited->changed) {
        std::cout << "the prompt hook is already in " << shown << ": " << command << "\n";
        return 0;
    }
    std::cout << "added the prompt hook to " << shown << ": " << command << "\n";
    return 0;
}

int hook_uninstall(const std::optional<std::string>& settings) {
    auto path = settings_file(settings);
    if (!path) {
        std::cerr << "nuk: error: " << path.error() << "\n";
        return 1;
    }
    auto shown = nukery::display_path(*path);
    auto edited = edit_host_file(*path, [](std::string_view text) { return hook::without_prompt_hook(text); });
    if (!edited) {
        std::cerr << "nuk: error: cannot remove the prompt hook from " << shown << ": " << edited.error()
                  << "; nothing was written\n";
        return 1;
    }
    if (quiet()) return 0;
    if (!edited->changed) {
        std::cout << "no prompt hook of nuk's in " << shown << "\n";
        return 0;
    }
    std::cout << "removed the prompt hook from " << shown << "\n";
    return 0;
}

namespace {

// Edits LIVE_AGENT_IDS.json with `edit` when the assistant's directory is
// there (nothing of the assistant's is made otherwise); the problem, when
// the file cannot be read, edited or written.
std::optional<std::string> edit_live_ids(const Edit& edit) {
    auto dir = host_dir();
    std::error_code ec;
    if (!dir || !fs::is_directory(*dir, ec)) return std::nullopt;
    fs::path path = *dir / "LIVE_AGENT_IDS.json";
    if (auto edited = edit_host_file(path, edit); !edited) return nukery::display_path(path) + ": " + edited.error();
    return std::nullopt;
}

}  // namespace

namespace {

fs::path path_of(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// A data root by the name LIVE_AGENT_IDS.json gives it: absolute, without
// "." and ".." steps or a separator at its end.
std::optional<std::string> root_name(const fs::path& root) {
    std::error_code ec;
    fs::path whole = fs::absolute(root, ec).lexically_normal();
    if (ec) return std::nullopt;
    if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
    return nukery::path_utf8(whole);
}

}  // namespace

std::optional<hook::DataRoots> data_roots() {
    auto ours = root_name(nukery::qor_home());
    if (!ours) return std::nullopt;
    // Without a default data root (no HOME) a record names none.
    std::string fallback;
    try {
        fallback = root_name(nukery::default_qor_home()).value_or("");
    } catch (const nukery::FatalError&) {
        fallback.clear();
    }
    return hook::DataRoots{
        .ours = std::move(*ours),
        .default_root = std::move(fallback),
        // One directory by two names (a link on the way) is one data root.
        .same =
            [](std::string_view a, std::string_view b) {
                if (a.empty() || b.empty()) return false;
                std::error_code ec;
                return a == b || (fs::equivalent(path_of(a), path_of(b), ec) && !ec);
            },
        .exists =
            [](std::string_view root) {
                std::error_code ec;
                return fs::is_directory(path_of(root), ec);
            },
    };
}

std::optional<std::string> record_last_used(const std::string& agent) {
    auto roots = data_roots();
    if (!roots) {
        return "the data root " + nukery::display_path(nukery::qor_home()) + " has a name that is no UTF-8 text, which " +
               "LIVE_AGENT_IDS.json cannot hold; the prompt hook does not pull for its agents";
    }
    auto problem = edit_live_ids([&](std::string_view text) { return hook::with_last_used(text, agent, *roots); });
    if (!problem) return std::nullopt;
    return *problem + "; it does not say that " + agent + " was used last, and the prompt hook pulls for the agent it names";
}

std::optional<std::string> forget_last_used(const std::string& agent) {
    auto roots = data_roots();
    if (!roots) return std::nullopt;
    auto problem = edit_live_ids([&](std::string_view text) { return hook::without_last_used(text, agent, *roots); });
    if (!problem) return std::nullopt;
    return *problem + "; it still names " + agent + " as used last, and the prompt hook would make it again";
}

int use(const std::string& agent) {
    if (auto unknown = unknown_agent(agent)) {
        std::cerr << "nuk: error: " << *unknown << "\n";
        return 1;
    }
    auto dir = host_dir();
    if (!dir) {
        std::cerr << "nuk: error: HOME is not set: the assistant's files cannot be found\n";
        return 1;
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (!fs::is_directory(*dir, ec)) {
        std::cerr << "nuk: error: " << nukery::display_path(*dir)
                  << " is not a directory (nor can it be made one), so the prompt hook cannot be told to pull for "
                  << agent << "; nothing was recorded\n";
        return 1;
    }
    if (auto problem = record_last_used(agent)) {
        std::cerr << "nuk: error: " << *problem << "\n";
        return 1;
    }
    if (!quiet()) std::cout << "the prompt hook pulls for " << agent << "\n";
    return 0;
}

}  // namespace qor::cli
