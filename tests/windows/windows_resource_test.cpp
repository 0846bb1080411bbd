// The program icon as Windows finds it in an executable linked with
// res/vessaro-update.rc: one icon group, IDI_ICON1 (the name Qt's window takes
// by default), whose every image is there, in the sizes drawn for it.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>

namespace {

// The layout of an RT_GROUP_ICON resource: a header, then one entry per
// image, packed to 2 bytes.
#pragma pack(push, 2)
struct TGroupIconHeader {
    WORD Reserved;
    WORD Type;  // 1: icons
    WORD Count;
};
struct TGroupIconEntry {
    BYTE Width;
    BYTE Height;
    BYTE ColorCount;
    BYTE Reserved;
    WORD Planes;
    WORD BitCount;
    DWORD BytesInRes;
    WORD Id;  // the RT_ICON resource holding this image
};
#pragma pack(pop)

TEST(WindowsResources, ProgramIconHoldsEverySize)
{
    const HMODULE self = GetModuleHandleW(nullptr);
    const HRSRC group = FindResourceW(self, L"IDI_ICON1", MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
    ASSERT_NE(group, nullptr) << "no icon group IDI_ICON1";
    const auto* header = static_cast<const TGroupIconHeader*>(LockResource(LoadResource(self, group)));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->Type, 1);

    const auto* entries = reinterpret_cast<const TGroupIconEntry*>(header + 1);
    std::set<int> sizes;
    for (WORD i = 0; i < header->Count; ++i) {
        EXPECT_EQ(entries[i].Width, entries[i].Height);
        sizes.insert(entries[i].Width);
        const HRSRC image = FindResourceW(self, MAKEINTRESOURCEW(entries[i].Id), MAKEINTRESOURCEW(3) /* RT_ICON */);
        ASSERT_NE(image, nullptr) << "icon image " << entries[i].Id << " is missing";
        EXPECT_EQ(SizeofResource(self, image), entries[i].BytesInRes);
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 32, 64}));
}

}  // namespace
