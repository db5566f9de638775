#include "update/Installation.hpp"

#include "support/Files.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

namespace {

namespace fs = boost::filesystem;

// The process's umask, set while alive.
class Umask
{
public:
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous;
};

unsigned ModeOf(const fs::path& path)
{
    struct stat info = {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return static_cast<unsigned>(info.st_mode) & 07777;
}

std::string Text(const testsupport::TempFolder& tree, const std::string& relative)
{
    const auto bytes = tree.Read(relative);
    return {bytes.begin(), bytes.end()};
}

FileEntry Entry(const std::string& name)
{
    FileEntry entry;
    entry.name = name;
    return entry;
}

TEST(InstallationSweep, RemovesEveryLeftoverBelowTheRootAndNothingElse)
{
    testsupport::TempFolder tree;
    for (const char* name : {"a.$$$", "dir/b.$$$", ".$$$", "c.$$$.txt", "d.upd", "dir/e.$$$x",
                             "moved.$$$/inner.txt", "moved.$$$/deeper/f.txt", "target/t.txt"}) {
        tree.Write(name, name);
    }
    // A link moved aside goes as a link; what it points to stays.
    fs::create_directory_symlink(tree.Path() / "target", tree.Path() / "link.$$$");
    // Inside a folder that goes, too.
    fs::create_directory_symlink(tree.Path() / "target", tree.Path() / "moved.$$$/inner-link");

    Installation(tree.Path()).Sweep();

    for (const char* gone : {"a.$$$", "dir/b.$$$", ".$$$", "moved.$$$", "link.$$$"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree.Path() / gone))) << gone;
    }
    for (const char* kept : {"c.$$$.txt", "d.upd", "dir/e.$$$x", "target/t.txt"}) {
        EXPECT_EQ(Text(tree, kept), kept);
    }
}

// Only what the launcher recorded as its own download is removed or built on:
// other ".upd" files are the player's or the operator's.
TEST(InstallationSweep, RecordedDownloadsThatThisRunWillNotUseGoOnceTheListIsIn)
{
    testsupport::TempFolder tree;
    for (const char* name : {"gone.dat.upd", "game.dat.upd", "keep.txt.upd", "notes.upd", "opt.cfg.upd",
                             "dir/x.upd", ".upd", "folder.upd/inner", "a.upd.txt", "back\\slash/y.upd",
                             "saves/profile.upd", "bin/notes.upd", "mine.dat.upd"}) {
        tree.Write(name, name);
    }
    // What earlier runs recorded: some since installed or gone, one a game file now.
    tree.Write("Downloads.db", "aus downloads 1\ngone.dat.upd\ngame.dat.upd\nkeep.txt.upd\nnotes.upd\n"
                               "opt.cfg.upd\ndir\\x.upd\ninstalled.upd\nfolder.upd\nend\n");
    const auto entry = [](const char* name, bool required) {
        FileEntry result = Entry(name);
        result.required = required;
        return result;
    };
    // The server's whole list names a game file that ends in ".upd"; what is
    // left after the comparison is this run's work.
    const std::vector<FileEntry> listed{entry("game.dat", true), entry("keep.txt", true),
                                        entry("notes.upd", true), entry("opt.cfg", false),
                                        entry("mine.dat", true)};
    const std::vector<FileEntry> work{entry("game.dat", true), entry("opt.cfg", false),
                                      entry("mine.dat", true)};

    Installation installation(tree.Path());
    installation.Sweep();
    installation.KeepListed(listed);
    installation.RemoveUnusedDownloads(work);

    for (const char* gone : {"gone.dat.upd", "keep.txt.upd", "opt.cfg.upd", "dir/x.upd"}) {
        EXPECT_FALSE(fs::exists(tree.Path() / gone)) << gone;
    }
    for (const char* kept : {"game.dat.upd", "notes.upd", ".upd", "folder.upd/inner", "a.upd.txt",
                             "back\\slash/y.upd", "saves/profile.upd", "bin/notes.upd", "mine.dat.upd"}) {
        EXPECT_EQ(Text(tree, kept), kept);
    }
    // Only the download kept for this run's work is looked at again later;
    // one that is not recorded is written afresh.
    const std::pair<const char*, bool> downloads[] = {
        {"game.dat", true},  {"keep.txt", false}, {"opt.cfg", false},
        {"gone.dat", false}, {"dir\\x", false},   {"notes", false},
        {"missing", false},  {"mine.dat", false}, {"saves\\profile", false},
    };
    for (const auto& [name, has] : downloads) {
        EXPECT_EQ(installation.HasDownload(entry(name, true)), has) << name;
    }
    // The record keeps what is still the launcher's.
    EXPECT_EQ(Text(tree, "Downloads.db"), "aus downloads 1\ngame.dat.upd\nend\n");
    // A new sweep forgets them until the list is in again.
    installation.Sweep();
    EXPECT_FALSE(installation.HasDownload(entry("game.dat", true)));
}

// The record names every download before it is made, and forgets the ones
// installed; an install that is undone leaves them recorded.
TEST(InstallationSweep, DownloadsAreRecordedBeforeTheyAreMadeUntilInstalled)
{
    testsupport::TempFolder tree;
    tree.Write("old.dat", "old");
    const auto entry = [](const char* name, bool required) {
        FileEntry result = Entry(name);
        result.required = required;
        return result;
    };
    const std::vector<FileEntry> work{entry("old.dat", true), entry("sub\\new.dat", true),
                                      entry("optional.cfg", false)};
    Installation installation(tree.Path());
    installation.Sweep();
    installation.RemoveUnusedDownloads(work);
    EXPECT_FALSE(fs::exists(tree.Path() / "Downloads.db")) << "nothing recorded, nothing written";

    installation.RecordDownloads(work);
    EXPECT_EQ(Text(tree, "Downloads.db"), "aus downloads 1\nold.dat.upd\nsub\\new.dat.upd\nend\n");

    // A download missing: the install is undone and nothing is forgotten.
    tree.Write("old.dat.upd", "new");
    const std::vector<const FileEntry*> install{&work[0], &work[1]};
    EXPECT_THROW(installation.InstallAll(install), InstallUndone);
    EXPECT_EQ(Text(tree, "Downloads.db"), "aus downloads 1\nold.dat.upd\nsub\\new.dat.upd\nend\n");

    tree.Write("sub/new.dat.upd", "added");
    installation.InstallAll(install);
    EXPECT_EQ(Text(tree, "old.dat"), "new");
    EXPECT_FALSE(fs::exists(tree.Path() / "Downloads.db"));
}

TEST(InstallationSweep, ARootThatCannotBeListedThrows)
{
    testsupport::TempFolder tree;
    EXPECT_THROW(Installation(tree.Path() / "missing").Sweep(), fs::filesystem_error);
}

struct InstallCase
{
    const char* what;
    const char* name;
    // Empty: no such file before the install.
    std::string current;
    std::string olderLeftover;
    std::string download;
    // After the install.
    std::string installed;
    std::string leftover;
};

TEST(InstallationInstall, TheDownloadTakesThePlaceAndTheFileMovesAside)
{
    const InstallCase cases[] = {
        {"a new file", "new.dat", "", "", "fresh", "fresh", ""},
        {"a replaced file", "game.dat", "old", "", "new", "new", "old"},
        {"an older leftover beside it", "game.dat", "old", "older", "new", "new", "old"},
        {"a new file in a new folder", "sub\\deep\\x.dat", "", "", "x", "x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempFolder tree;
        const Installation installation(tree.Path());
        const FileEntry entry = Entry(c.name);
        const fs::path target = installation.PathOf(entry);
        if (!c.current.empty()) {
            tree.Write(fs::relative(target, tree.Path()).string(), c.current);
        }
        if (!c.olderLeftover.empty()) {
            tree.Write(fs::relative(target, tree.Path()).string() + ".$$$", c.olderLeftover);
        }
        tree.Write(fs::relative(installation.DownloadPathOf(entry), tree.Path()).string(), c.download);

        installation.Install(entry);

        const std::string relative = fs::relative(target, tree.Path()).string();
        EXPECT_EQ(Text(tree, relative), c.installed);
        EXPECT_FALSE(fs::exists(installation.DownloadPathOf(entry)));
        if (c.leftover.empty()) {
            EXPECT_FALSE(fs::exists(tree.Path() / (relative + ".$$$")));
        } else {
            EXPECT_EQ(Text(tree, relative + ".$$$"), c.leftover);
        }
    }
}

TEST(InstallationInstall, AMissingDownloadThrowsBeforeTheFileMovesAside)
{
    testsupport::TempFolder tree;
    tree.Write("game.dat", "old");
    EXPECT_THROW(Installation(tree.Path()).Install(Entry("game.dat")), fs::filesystem_error);
    EXPECT_EQ(Text(tree, "game.dat"), "old");
    EXPECT_FALSE(fs::exists(tree.Path() / "game.dat.$$$"));
}

TEST(InstallationInstall, TheDownloadTakesTheModeOfTheFileItReplacesAndANewProgramMayRun)
{
    testsupport::TempFolder tree;
    tree.Write("tool", "old");
    fs::permissions(tree.Path() / "tool", fs::perms::owner_all);
    const fs::perms executable = fs::perms::owner_exe | fs::perms::group_exe | fs::perms::others_exe;
    const Installation installation(tree.Path());
    for (const char* name : {"tool", "game.exe", "data.bin"}) {
        tree.Write(std::string(name) + ".upd", "new");
        fs::permissions(tree.Path() / (std::string(name) + ".upd"),
                        fs::perms::owner_read | fs::perms::owner_write);
        installation.Install(Entry(name));
    }

    EXPECT_EQ(fs::status(tree.Path() / "tool").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(tree.Path() / "game.exe").permissions() & executable, executable);
    EXPECT_EQ(fs::status(tree.Path() / "data.bin").permissions() & executable, fs::perms::no_perms);
}

// A download is its user's alone while it is written; installed, a new file
// is readable as the umask allows, so that a game running as another user can
// read it, and a file it replaces keeps its mode.
TEST(InstallationInstall, ANewFileGetsTheModeTheUmaskGivesAndAReplacedFileKeepsItsOwn)
{
    struct Case
    {
        const char* what;
        mode_t umask;
        unsigned data;
        unsigned program;
    };
    const Case cases[] = {{"umask 022", 022, 0644, 0755},
                          {"umask 077", 077, 0600, 0700},
                          {"umask 027", 027, 0640, 0750},
                          {"umask 0", 0, 0666, 0777}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempFolder tree;
        tree.Write("kept.dat", "old");
        fs::permissions(tree.Path() / "kept.dat", static_cast<fs::perms>(0640));
        tree.Write("kept.exe", "old");
        fs::permissions(tree.Path() / "kept.exe", static_cast<fs::perms>(0750));
        const Umask mask(c.umask);
        const Installation installation(tree.Path());
        for (const char* name : {"new.dat", "sub\\new.exe", "kept.dat", "kept.exe"}) {
            const std::string download = installation.DownloadPathOf(Entry(name));
            tree.Write(fs::relative(download, tree.Path()).string(), "new");
            fs::permissions(download, static_cast<fs::perms>(0600));
            installation.Install(Entry(name));
        }

        EXPECT_EQ(ModeOf(tree.Path() / "new.dat"), c.data);
        EXPECT_EQ(ModeOf(tree.Path() / "sub" / "new.exe"), c.program);
        EXPECT_EQ(ModeOf(tree.Path() / "kept.dat"), 0640u);
        EXPECT_EQ(ModeOf(tree.Path() / "kept.exe"), 0750u);
    }
}

} // namespace

namespace {

// A planted journal that names files behind a folder link would have the undo
// rename files outside the installation: it is removed and nothing is undone.
// The same journal over real folders is undone.
TEST(InstallationUndo, AJournalWhoseNamesPassALinkUndoesNothing)
{
    namespace fs = boost::filesystem;
    struct Case
    {
        const char* what;
        const char* journal;
        bool folderIsLink;
    };
    const Case cases[] = {
        {"a file added behind a link", "add data\\victim.txt", true},
        {"a file replaced behind a link", "replace data\\v2.txt", true},
        {"the same over a real folder", "add data\\victim.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempFolder tree;
        const fs::path root = tree.Path() / "root";
        const fs::path outside = tree.Path() / "outside";
        testsupport::WriteFile(outside / "victim.txt", "victim");
        testsupport::WriteFile(outside / "v2.txt", "v2");
        testsupport::WriteFile(outside / "v2.txt.$$$", "planted");
        fs::create_directories(root);
        if (c.folderIsLink) {
            fs::create_symlink(outside, root / "data");
        } else {
            fs::create_directory(root / "data");
            for (const char* name : {"victim.txt", "v2.txt", "v2.txt.$$$"}) {
                fs::copy_file(outside / name, root / "data" / name);
            }
        }
        testsupport::WriteFile(root / "Install.journal",
                               std::string("aus install journal 1\n") + c.journal + "\nend\n");

        Installation installation(root);
        EXPECT_EQ(installation.UndoInterruptedInstall(), !c.folderIsLink);
        EXPECT_FALSE(fs::exists(root / "Install.journal"));
        EXPECT_EQ(testsupport::ReadFile(outside / "v2.txt"), "v2");
        EXPECT_EQ(testsupport::ReadFile(outside / "v2.txt.$$$"), "planted");
        EXPECT_EQ(fs::exists(outside / "victim.txt"), true);
        EXPECT_FALSE(fs::exists(outside / "victim.txt.upd"));
        if (!c.folderIsLink) {
            EXPECT_TRUE(fs::exists(root / "data" / "victim.txt.upd"));
        }
    }
}

} // namespace
