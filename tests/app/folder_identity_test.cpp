#include "folder_identity.h"

#include <gtest/gtest.h>

#include "file_system_name.h"

namespace {

// A folder is the one recorded on the same file system, by the name of what lasts where both have
// one and else by the file system's id, with the same inode and the same birth time where both
// have them. A record made before birth times were kept, on a file system now known not to keep
// one, or made before names were kept, compares by the rest.
TEST(Folder_Identity_Rule, SameFolder)
{
    constexpr std::int64_t BORN = 1'797'322'354'550'322'965, LATER = BORN + 128'000'000;
    const std::string XFS = "uuid:8ce11c5936af49b3a5977f2d6aa16df7", OTHER_XFS = "uuid:857502c279c943199991341f901ac0c2";
    struct Case {
        const char* what;
        Folder_Identity recorded, now;
        bool same;
    };
    const Case cases[] = {
        {"all alike", {"", 7, 12, BORN}, {"", 7, 12, BORN}, true},
        {"made anew with the old inode number", {"", 7, 12, BORN}, {"", 7, 12, LATER}, false},
        {"recorded without a birth time", {"", 7, 12, std::nullopt}, {"", 7, 12, LATER}, true},
        {"neither keeps one", {"", 7, 12, std::nullopt}, {"", 7, 12, std::nullopt}, true},
        {"none now where one was recorded", {"", 7, 12, BORN}, {"", 7, 12, std::nullopt}, true},
        {"another inode", {"", 7, 12, std::nullopt}, {"", 7, 13, std::nullopt}, false},
        {"another file system", {"d", 7, 12, BORN}, {"d", 8, 12, BORN}, false},
        {"the same disk from another device", {"d", 0x700, 131, BORN, XFS}, {"d", 0x701, 131, BORN, XFS}, true},
        {"another disk on the same device", {"d", 0x700, 131, BORN, XFS}, {"d", 0x700, 131, BORN, OTHER_XFS}, false},
        {"the same disk made anew under the old inode", {"d", 0x700, 131, BORN, XFS}, {"d", 0x701, 131, LATER, XFS}, false},
        {"recorded before names were kept", {"d", 0x700, 131, BORN}, {"d", 0x700, 131, BORN, XFS}, true},
        {"recorded so, from another device since", {"d", 0x700, 131, BORN}, {"d", 0x701, 131, BORN, XFS}, false},
        {"no name read now", {"d", 0x700, 131, BORN, XFS}, {"d", 0x700, 131, BORN}, true},
        {"an inode number not kept now", {"", 9, 4, std::nullopt}, {"", 9, std::nullopt, std::nullopt}, true},
        {"nor then", {"", 9, std::nullopt, std::nullopt, "source:fuse:/srv"}, {"", 5, std::nullopt, std::nullopt, "source:fuse:/srv"}, true},
        {"another source", {"", 9, std::nullopt, std::nullopt, "source:nfs:a:/x"}, {"", 9, std::nullopt, std::nullopt, "source:nfs:b:/x"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_folder(c.recorded, c.now), c.same) << c.what;
}

// Per file-system type: how a file system is told again once back, and whether a folder's inode
// number and birth time are compared.
TEST(Folder_Identity_Rule, PerFileSystemType)
{
    using Name = app_os::Identity_Rule::Name;
    constexpr auto ID = Name::file_system_id, UUID = Name::uuid, SOURCE = Name::source, FUSE = Name::fuse_source,
                   TOP = Name::top_layer;
    struct Case {
        const char* what;
        std::uint32_t type;
        const char* mount_type;
        const char* options;
        bool one_file_system;  // an overlay's layers
        bool xino_by_default;
        app_os::Identity_Rule rule;
        bool own_id = false;  // an overlay's statfs id is its own
    };
    const char* const LAYERS = "rw,lowerdir=/l,upperdir=/u,workdir=/w";
    const Case cases[] = {
        {"ext4", 0xEF53, "ext4", "rw", false, false, {ID, true, true}},
        {"Btrfs", 0x9123683E, "btrfs", "rw,subvol=/home", false, false, {ID, true, true}},
        {"tmpfs", 0x01021994, "tmpfs", "rw", false, false, {ID, true, true}},
        {"bcachefs", 0xCA451A4E, "bcachefs", "rw", false, false, {ID, true, true}},
        {"ZFS", 0x2FC12FC1, "zfs", "rw", false, false, {ID, true, true}},
        {"XFS", 0x58465342, "xfs", "rw,inode64", false, false, {UUID, true, true}},
        {"F2FS", 0xF2F52010, "f2fs", "rw", false, false, {UUID, true, true}},
        {"squashfs", 0x73717368, "squashfs", "ro", false, false, {UUID, true, false}},
        {"FAT", 0x4D44, "vfat", "rw", false, false, {UUID, false, false}},
        {"exFAT", 0x2011BAB0, "exfat", "rw", false, false, {UUID, false, false}},
        {"NFS", 0x6969, "nfs4", "rw,vers=4.2", false, false, {SOURCE, true, false}},
        {"CIFS", 0xFF534D42, "cifs", "rw,serverino", false, false, {SOURCE, true, false}},
        {"CIFS without server inode numbers", 0xFF534D42, "cifs", "rw,noserverino", false, false, {SOURCE, false, false}},
        {"SMB2 without them", 0xFE534D42, "smb3", "rw,noserverino", false, false, {SOURCE, false, false}},
        {"9P", 0x01021997, "9p", "rw", false, false, {SOURCE, true, false}},
        {"FUSE", 0x65735546, "fuse.sshfs", "rw", false, false, {FUSE, false, false}},
        {"FUSE of a device node (fuse2fs)", 0x65735546, "fuse.ext4", "rw", false, false, {FUSE, false, false}},
        {"FUSE on a block device", 0x65735546, "fuseblk", "rw", false, false, {UUID, false, false}},
        {"overlay on one file system", 0x794C7630, "overlay", LAYERS, true, false, {TOP, true, false}},
        {"overlay with an id of its own", 0x794C7630, "overlay", "rw,lowerdir=/l,upperdir=/u,uuid=on", true, false, {ID, true, false}, true},
        {"the same mounted again, no uuid= shown", 0x794C7630, "overlay", LAYERS, true, false, {ID, true, false}, true},
        {"uuid=on shown, the id its layer's", 0x794C7630, "overlay", "rw,lowerdir=/l,uuid=on", true, false, {TOP, true, false}},
        {"overlay on two, xino off", 0x794C7630, "overlay", "rw,lowerdir=/l,upperdir=/u,workdir=/w,xino=off", false, true, {TOP, false, false}},
        {"overlay on two, xino on", 0x794C7630, "overlay", "rw,lowerdir=/l,upperdir=/u,xino=on,uuid=on", false, false, {ID, true, false}, true},
        {"overlay on two, xino auto", 0x794C7630, "overlay", "rw,lowerdir=/l,xino=auto", false, false, {TOP, true, false}},
        {"overlay on two, xino by default", 0x794C7630, "overlay", LAYERS, false, true, {TOP, true, false}},
        {"overlay on two, no xino by default", 0x794C7630, "overlay", LAYERS, false, false, {TOP, false, false}},
        {"overlay without an id of its own", 0x794C7630, "overlay", "rw,lowerdir=/l,upperdir=/u,uuid=null", true, false, {TOP, true, false}},
        {"a type not known here", 0x12345678, "mystery", "rw", false, false, {ID, true, false}},
    };
    for (const auto& c : cases) {
        const auto r = app_os::identity_rule(c.type, c.mount_type, c.options, c.one_file_system, c.xino_by_default, c.own_id);
        EXPECT_EQ(r.name, c.rule.name) << c.what;
        EXPECT_EQ(r.inode, c.rule.inode) << c.what;
        EXPECT_EQ(r.birth, c.rule.birth) << c.what;
    }
}

// A FUSE file system's source names what is mounted only in some forms: a local path (a device, an
// image or a folder, looked at), or a network address. Anything else is a daemon's own name.
TEST(Folder_Identity_Rule, FuseSourceForms)
{
    using Form = app_os::Fuse_Source;
    const std::pair<const char*, Form> cases[] = {
        {"/dev/loop0", Form::local},
        {"/srv/store", Form::local},
        {"/var/lib/images/disk.img", Form::local},
        {"user@host:/srv/share", Form::network},
        {"host:/export", Form::network},
        {"host:", Form::network},
        {"remote:photos/2026", Form::network},
        {"https://dav.example.com/remote.php", Form::network},
        {"fuse-overlayfs", Form::nothing},
        {"s3fs", Form::nothing},
        {"", Form::nothing},
        {":/x", Form::nothing},
        {"disk.img", Form::nothing},
        {"images/disk.img", Form::nothing},
        {"./a:b", Form::nothing},
        {"my daemon:x", Form::nothing},
    };
    for (const auto& [source, form] : cases) EXPECT_EQ(app_os::fuse_source_form(source), form) << source;
}

}  // namespace

namespace {

// Whether a source or layer path lies on a file system that may wait on another (FUSE, network, the
// automounter, or an overlay with a layer on one), read from a mount table alone: the mounts along
// the path as seen from the root, the topmost where they are stacked.
TEST(Folder_Identity_Rule, SourceOnAFileSystemThatMayWaitOnAnother)
{
    const std::vector<app_os::Mount> table = {
        {"/dev/vda", "/", "ext4", "rw", 1, 0, 0},
        {"tmpfs", "/srv", "tmpfs", "rw", 2, 1, 0},
        {"host:/x", "/mnt/net", "nfs4", "rw", 3, 1, 0},
        {"sshfs", "/mnt/ssh", "fuse.sshfs", "rw", 4, 1, 0},
        {"/dev/loop0", "/mnt/ntfs", "fuseblk", "rw", 5, 1, 0},
        {"tmpfs", "/mnt/ssh/deeper", "tmpfs", "rw", 6, 4, 0},
        {"overlay", "/srv/ov", "overlay", "rw,lowerdir=/mnt/ssh/l,upperdir=/srv/u,workdir=/srv/w", 7, 2, 0},
        {"overlay", "/srv/ov2", "overlay", "rw,lowerdir=/srv/l,upperdir=/srv/u2,workdir=/srv/w2", 8, 2, 0},
        {"overlay", "/srv/ovrel", "overlay", "rw,lowerdir=l,upperdir=u,workdir=w", 9, 2, 0},
        {"tmpfs", "/mnt/hidden", "tmpfs", "rw", 10, 1, 0},
        {"sshfs", "/mnt/hidden", "fuse.sshfs", "rw", 11, 10, 0},
        {"sshfs", "/mnt/under", "fuse.sshfs", "rw", 12, 1, 0},
        {"tmpfs", "/mnt/under", "tmpfs", "rw", 13, 12, 0},
        {"auto", "/auto", "autofs", "rw", 14, 1, 0},
        {"fuse-overlayfs", "/srv/fo", "fuse.fuse-overlayfs", "rw", 15, 2, 0},
        {"overlay", "/srv/ovfo", "overlay", "rw,lowerdir=/srv/fo/l,upperdir=/srv/u3,workdir=/srv/w3", 16, 2, 0},
        {"/srv/x", "/srv/bf", "fuse", "rw", 17, 2, 0},
    };
    const std::pair<const char*, bool> cases[] = {
        {"/", false},
        {"/srv", false},
        {"/srv/a/b.img", false},
        {"//srv//a/", false},
        {"/mnt/sshx/a", false},
        {"/mnt/net/a", true},
        {"/mnt/ssh", true},
        {"/mnt/ssh/a", true},
        {"/mnt/ntfs/disk.img", true},
        {"/mnt/ssh/deeper/a", true},
        {"/srv/ov/a", true},
        {"/srv/ov2/a", false},
        {"/srv/ovrel/a", true},
        {"/srv/ovfo/a", true},
        {"/srv/fo/u", true},
        {"/srv/bf/a", true},
        {"/mnt/hidden/a", true},
        {"/mnt/under/a", false},
        {"/auto/home", true},
        {"relative/a", true},
        {"", true},
        {"/srv/../mnt/ssh/a", true},
        {"/srv/./a", true},
    };
    for (const auto& [path, waits] : cases) EXPECT_EQ(app_os::path_waits_on_another(path, table), waits) << path;
    for (const char* type : {"fuse", "fuseblk", "fuse.sshfs", "fuse.bindfs", "virtiofs", "autofs", "nfs", "nfs4", "cifs",
                             "smb3", "9p", "ceph"})
        EXPECT_TRUE(app_os::waits_on_another_type(type)) << type;
    for (const char* type : {"ext4", "xfs", "tmpfs", "overlay", "btrfs", "vfat", "ntfs3", "squashfs", "fusectl"})
        EXPECT_FALSE(app_os::waits_on_another_type(type)) << type;
}

}  // namespace
