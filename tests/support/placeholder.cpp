// Shared test fixtures live in this folder.
namespace lumivar::test {}
