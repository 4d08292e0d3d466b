/*
 * Turns a list of storages and streams into a compound file held in memory, lets tests read or
 * patch single fields of it, and can put bytes on disk for code that needs a path. Elements are
 * added first, parents before children, and an element's index is its id everywhere: in the
 * builder, in the writer and in the finished directory. Build hands them to the writer and copies
 * the resulting sector map into the image. The image's accessors find tables through those
 * recorded lists, not by following chains, so they still work after a test has damaged a link.
 */
#include "tests/support/cfb_builder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "platform/text.h"

namespace cfbtest {

namespace {

// Rounds up: 513 bytes in 512-byte units is (513 + 511) / 512 = 2.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

bool NameLess(const std::u16string& a, const std::u16string& b) { return tools::CompareNames(a, b) < 0; }

std::vector<uint8_t> Pattern(std::size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps, so one seed and size give the same bytes on every run.
        uint32_t x = seed * 0x9E3779B1u + static_cast<uint32_t>(i);
        x ^= x >> 15;
        x *= 0x2C1B3C6Du;
        x ^= x >> 12;
        out[i] = static_cast<uint8_t>(x ^ (x >> 8));
    }
    return out;
}

// ---- CfbImage ----

uint32_t CfbImage::SectorCount() const {
    // The header fills the first sector-sized block and is not counted. The comparison comes first
    // because the subtraction would wrap on a shorter file. A partial last sector counts: 1300
    // bytes at 512 leave 788, which is 2.
    return bytes.size() <= SectorSize() ? 0 : static_cast<uint32_t>(CeilDiv(bytes.size() - SectorSize(), SectorSize()));
}

// Little-endian, as the format is. at() throws std::out_of_range beyond the end, for example after
// Truncate.
uint16_t CfbImage::Get16(uint64_t o) const { return static_cast<uint16_t>(bytes.at(o) | (bytes.at(o + 1) << 8)); }
// The cast comes before the shift because a 16-bit value would be promoted to signed int.
uint32_t CfbImage::Get32(uint64_t o) const { return Get16(o) | (static_cast<uint32_t>(Get16(o + 2)) << 16); }
uint64_t CfbImage::Get64(uint64_t o) const { return Get32(o) | (static_cast<uint64_t>(Get32(o + 4)) << 32); }
void CfbImage::Put8(uint64_t o, uint8_t v) { bytes.at(o) = v; }
void CfbImage::Put16(uint64_t o, uint16_t v) {
    Put8(o, static_cast<uint8_t>(v));
    Put8(o + 1, static_cast<uint8_t>(v >> 8));
}
void CfbImage::Put32(uint64_t o, uint32_t v) {
    Put16(o, static_cast<uint16_t>(v));
    Put16(o + 2, static_cast<uint16_t>(v >> 16));
}
void CfbImage::Put64(uint64_t o, uint64_t v) {
    Put32(o, static_cast<uint32_t>(v));
    Put32(o + 4, static_cast<uint32_t>(v >> 32));
}

uint32_t CfbImage::Fat(uint32_t sector) const {
    const uint32_t per = SectorSize() / 4;
    // With 512-byte sectors a table sector holds 128 links, so sector 200 is link 72 of
    // fatSectors[1], at byte 288.
    return Get32(SectorOffset(fatSectors.at(sector / per)) + 4 * (sector % per));
}
void CfbImage::SetFat(uint32_t sector, uint32_t next) {
    const uint32_t per = SectorSize() / 4;
    Put32(SectorOffset(fatSectors.at(sector / per)) + 4 * (sector % per), next);
}
uint32_t CfbImage::MiniFat(uint32_t mini) const {
    const uint32_t per = SectorSize() / 4;
    // The index counts mini sectors, but the table itself lies in ordinary sectors, hence the same
    // arithmetic as for the FAT.
    return Get32(SectorOffset(miniFatSectors.at(mini / per)) + 4 * (mini % per));
}
void CfbImage::SetMiniFat(uint32_t mini, uint32_t next) {
    const uint32_t per = SectorSize() / 4;
    Put32(SectorOffset(miniFatSectors.at(mini / per)) + 4 * (mini % per), next);
}

uint64_t CfbImage::EntryOffset(uint32_t id) const {
    const uint32_t per = SectorSize() / tools::kEntrySize;
    return SectorOffset(dirSectors.at(id / per)) + uint64_t{tools::kEntrySize} * (id % per);
}

void CfbImage::SetStoredName(uint32_t id, std::u16string_view units) {
    // Fills the whole field, so nothing of a longer old name remains behind the new one.
    for (std::size_t i = 0; i <= tools::kMaxNameUnits; ++i) Put16(EntryOffset(id) + i * 2, static_cast<uint16_t>(i < units.size() ? units[i] : 0));
    // Counts bytes including the terminator: two units give 6. Only the low byte of the length is
    // written.
    SetEntry8(id, ent::kNameLength, static_cast<uint8_t>(2 * (units.size() + 1)));
}

std::vector<uint32_t> CfbImage::ChainOf(uint32_t id) const {
    // An id beyond the recorded entries is looked up in the FAT.
    const bool mini = id < inMiniStream.size() && inMiniStream[id];
    std::vector<uint32_t> out;
    // Bounded, so that a chain a test has already broken cannot keep us here.
    const std::size_t limit = bytes.size() / (mini ? tools::kMiniSectorSize : SectorSize()) + 1;
    // End and free marks are not below MAXREGSECT, so they stop the walk. A link beyond the table
    // makes at() throw instead.
    for (uint32_t s = Entry32(id, ent::kStartSector); s < tools::MAXREGSECT && out.size() < limit;
         s = mini ? MiniFat(s) : Fat(s))
        out.push_back(s);
    return out;
}

// ---- CfbBuilder ----

CfbBuilder::CfbBuilder(uint16_t majorVersion) : m_major(majorVersion), m_shift(majorVersion == 4 ? 12 : 9) {
    // The root must be element 0: Root() returns that id and Build relies on it.
    Element root;
    root.name = tools::kRootName;
    root.type = kTypeRoot;
    m_elements.push_back(std::move(root));
}

CfbBuilder& CfbBuilder::SectorShift(uint16_t shift) {
    // The version stays as it was, so a test can pair it with the other sector size.
    m_shift = shift;
    return *this;
}
CfbBuilder& CfbBuilder::Shape(TreeShape shape) {
    m_shape = shape;
    return *this;
}
CfbBuilder& CfbBuilder::Interleave(bool on) {
    m_interleave = on;
    return *this;
}

uint32_t CfbBuilder::Add(uint32_t parent, std::u16string name, uint8_t type) {
    // Checked before anything is stored, so a refused call leaves the list unchanged. An unknown
    // parent throws from at().
    if (m_elements.at(parent).type == kTypeStream) throw std::logic_error("a stream has no children");
    const auto id = static_cast<uint32_t>(m_elements.size());
    Element e;
    e.name = std::move(name);
    e.type = type;
    // This may move the whole list, so the parent is indexed again below, and references obtained
    // from At() before an add must not be used after it.
    m_elements.push_back(std::move(e));
    m_elements[parent].children.push_back(id);
    return id;
}

uint32_t CfbBuilder::AddStorage(uint32_t parent, std::u16string name) { return Add(parent, std::move(name), kTypeStorage); }

uint32_t CfbBuilder::AddStream(uint32_t parent, std::u16string name, std::vector<uint8_t> data) {
    const uint32_t id = Add(parent, std::move(name), kTypeStream);
    m_elements[id].data = std::move(data);
    return id;
}

CfbImage CfbBuilder::Build() const {
    tools::WriterOptions options;
    options.version = m_major;
    options.sectorShift = m_shift;
    options.shape = m_shape == TreeShape::Balanced ? tools::SiblingShape::Balanced
                    : m_shape == TreeShape::AsAdded ? tools::SiblingShape::AsAdded
                                                    : tools::SiblingShape::Chained;
    options.red = false;  // every element black, as the tests have always had them
    // The tables first, then the mini stream, then the streams.
    options.order = {tools::Region::Fat,     tools::Region::Difat,      tools::Region::Directory,
                     tools::Region::MiniFat, tools::Region::MiniStream, tools::Region::Streams};
    options.interleave = m_interleave;
    options.storageStart = ENDOFCHAIN;
    options.strict = false;  // the tests write what the format forbids on purpose

    // Inverts the child lists, since the writer wants each element's parent.
    std::vector<uint32_t> parent(m_elements.size(), 0);
    for (uint32_t id = 0; id < m_elements.size(); ++id)
        for (uint32_t k : m_elements[id].children) parent[k] = id;
    tools::CfbWriter writer(options);
    for (uint32_t id = 0; id < m_elements.size(); ++id) {
        const Element& e = m_elements[id];
        // Checked here because a test may have changed the name through At() since adding it.
        if (e.name.size() > tools::kMaxNameUnits) throw std::logic_error("element names have at most 31 units");
        // Element 0 is not added, only filled in below. The others go in by rising id, which keeps
        // both numberings equal.
        if (id > 0) {
            if (e.type == kTypeStream) writer.AddStream(parent[id], e.name, e.data.size());
            else writer.AddStorage(parent[id], e.name);
        }
        tools::CfbWriter::Element& w = writer.At(id);
        // Name and type are set again from the element, so a type that is neither storage nor
        // stream, set through At(), still reaches the writer.
        w.name = e.name;
        w.type = e.type;
        w.ctime = e.ctime;
        w.mtime = e.mtime;
        static_assert(sizeof e.clsid == sizeof w.clsid);
        std::memcpy(w.clsid.data(), &e.clsid, sizeof e.clsid);
        w.stateBits = e.stateBits;
    }

    CfbImage img;
    tools::FileMap map;
    std::string why;
    // Called during Write, so stream data is read from the elements then; the sizes were declared
    // above.
    const auto content = [&](uint32_t id, uint64_t, tools::ByteSink& out) {
        out.Write(m_elements[id].data.data(), m_elements[id].data.size());
    };
    if (!writer.Write(img.bytes, map, content, why)) throw std::logic_error(why);
    img.sectorShift = map.sectorShift;
    // Expands a run into single numbers: first 5, count 3 gives 5, 6, 7. An empty run adds
    // nothing.
    const auto sectors = [](tools::SectorRun run, std::vector<uint32_t>& into) {
        for (uint64_t i = 0; i < run.count; ++i) into.push_back(static_cast<uint32_t>(run.first + i));
    };
    sectors(map.fat, img.fatSectors);
    sectors(map.difat, img.difatSectors);
    sectors(map.directory, img.dirSectors);
    sectors(map.miniFat, img.miniFatSectors);
    sectors(map.miniStream, img.miniStreamSectors);
    img.inMiniStream = std::move(map.inMiniStream);
    return img;
}

// ---- TempFile ----

TempFile::TempFile(const std::vector<uint8_t>& bytes) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnex-test-XXXXXX";
    // Replaces the X's in the string itself, so the real folder name is known only afterwards.
    if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    m_dir = dir;
    std::string path = m_dir + "/fileXXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    m_path = path;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so it continues from where it stopped. With no bytes
    // the file stays empty.
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) {
            ::close(fd);
            throw std::runtime_error("write failed");
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
}

TempFile::~TempFile() {
    // The file goes first, because rmdir removes only an empty folder.
    if (!m_path.empty()) ::unlink(m_path.c_str());
    if (!m_dir.empty()) ::rmdir(m_dir.c_str());
}

std::u16string TempFile::WidePath() const { return platform::ToWide(m_path); }

}  // namespace cfbtest
