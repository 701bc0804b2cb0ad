/*
 * Compile-time lookup data for comparing a short authentication string by eye: a 6-bit number
 * taken from the string is used directly as the array position, and the entry found there gives
 * the picture and the word to show. There is no search and no state, so an entry's position is its
 * whole meaning.
 */
#pragma once
// The 64 emoji of the short authentication string, indexed by 6-bit value,
// with their English names.

#include <array>
#include <string_view>

namespace tovan::matrix::crypto {

// Both views point at string literals, which live as long as the program, so entries can be copied
// and kept freely.
struct SasEmojiEntry {
  // UTF-8 bytes, not one character: Dog takes 4 bytes, Hourglass 3, and Cloud 6, because its
  // 3-byte sign is followed by the variation selector EF B8 8F that asks for the emoji style.
  std::string_view symbol;
  std::string_view description;
};

// Order is part of the protocol: both devices must map a value to the same entry, or matching
// strings would look different. Bits 010101 are 21, which gives Cloud. Six bits reach 0 to 63, so
// a masked value always fits, while operator[] checks no bounds. A dropped row would still
// compile, shifting later entries and leaving the last one empty.
inline constexpr std::array<SasEmojiEntry, 64> kSasEmojiTable{{
    {"\xf0\x9f\x90\xb6", "Dog"},  // 0
    {"\xf0\x9f\x90\xb1", "Cat"},  // 1
    {"\xf0\x9f\xa6\x81", "Lion"},  // 2
    {"\xf0\x9f\x90\x8e", "Horse"},  // 3
    {"\xf0\x9f\xa6\x84", "Unicorn"},  // 4
    {"\xf0\x9f\x90\xb7", "Pig"},  // 5
    {"\xf0\x9f\x90\x98", "Elephant"},  // 6
    {"\xf0\x9f\x90\xb0", "Rabbit"},  // 7
    {"\xf0\x9f\x90\xbc", "Panda"},  // 8
    {"\xf0\x9f\x90\x93", "Rooster"},  // 9
    {"\xf0\x9f\x90\xa7", "Penguin"},  // 10
    {"\xf0\x9f\x90\xa2", "Turtle"},  // 11
    {"\xf0\x9f\x90\x9f", "Fish"},  // 12
    {"\xf0\x9f\x90\x99", "Octopus"},  // 13
    {"\xf0\x9f\xa6\x8b", "Butterfly"},  // 14
    {"\xf0\x9f\x8c\xb7", "Flower"},  // 15
    {"\xf0\x9f\x8c\xb3", "Tree"},  // 16
    {"\xf0\x9f\x8c\xb5", "Cactus"},  // 17
    {"\xf0\x9f\x8d\x84", "Mushroom"},  // 18
    {"\xf0\x9f\x8c\x8f", "Globe"},  // 19
    {"\xf0\x9f\x8c\x99", "Moon"},  // 20
    {"\xe2\x98\x81\xef\xb8\x8f", "Cloud"},  // 21
    {"\xf0\x9f\x94\xa5", "Fire"},  // 22
    {"\xf0\x9f\x8d\x8c", "Banana"},  // 23
    {"\xf0\x9f\x8d\x8e", "Apple"},  // 24
    {"\xf0\x9f\x8d\x93", "Strawberry"},  // 25
    {"\xf0\x9f\x8c\xbd", "Corn"},  // 26
    {"\xf0\x9f\x8d\x95", "Pizza"},  // 27
    {"\xf0\x9f\x8e\x82", "Cake"},  // 28
    {"\xe2\x9d\xa4\xef\xb8\x8f", "Heart"},  // 29
    {"\xf0\x9f\x98\x80", "Smiley"},  // 30
    {"\xf0\x9f\xa4\x96", "Robot"},  // 31
    {"\xf0\x9f\x8e\xa9", "Hat"},  // 32
    {"\xf0\x9f\x91\x93", "Glasses"},  // 33
    {"\xf0\x9f\x94\xa7", "Spanner"},  // 34
    {"\xf0\x9f\x8e\x85", "Santa"},  // 35
    {"\xf0\x9f\x91\x8d", "Thumbs Up"},  // 36
    {"\xe2\x98\x82\xef\xb8\x8f", "Umbrella"},  // 37
    {"\xe2\x8c\x9b", "Hourglass"},  // 38
    {"\xe2\x8f\xb0", "Clock"},  // 39
    {"\xf0\x9f\x8e\x81", "Gift"},  // 40
    {"\xf0\x9f\x92\xa1", "Light Bulb"},  // 41
    {"\xf0\x9f\x93\x95", "Book"},  // 42
    {"\xe2\x9c\x8f\xef\xb8\x8f", "Pencil"},  // 43
    {"\xf0\x9f\x93\x8e", "Paperclip"},  // 44
    {"\xe2\x9c\x82\xef\xb8\x8f", "Scissors"},  // 45
    {"\xf0\x9f\x94\x92", "Lock"},  // 46
    {"\xf0\x9f\x94\x91", "Key"},  // 47
    {"\xf0\x9f\x94\xa8", "Hammer"},  // 48
    {"\xe2\x98\x8e\xef\xb8\x8f", "Telephone"},  // 49
    {"\xf0\x9f\x8f\x81", "Flag"},  // 50
    {"\xf0\x9f\x9a\x82", "Train"},  // 51
    {"\xf0\x9f\x9a\xb2", "Bicycle"},  // 52
    {"\xe2\x9c\x88\xef\xb8\x8f", "Aeroplane"},  // 53
    {"\xf0\x9f\x9a\x80", "Rocket"},  // 54
    {"\xf0\x9f\x8f\x86", "Trophy"},  // 55
    {"\xe2\x9a\xbd", "Ball"},  // 56
    {"\xf0\x9f\x8e\xb8", "Guitar"},  // 57
    {"\xf0\x9f\x8e\xba", "Trumpet"},  // 58
    {"\xf0\x9f\x94\x94", "Bell"},  // 59
    {"\xe2\x9a\x93", "Anchor"},  // 60
    {"\xf0\x9f\x8e\xa7", "Headphones"},  // 61
    {"\xf0\x9f\x93\x81", "Folder"},  // 62
    {"\xf0\x9f\x93\x8c", "Pin"},  // 63
}};

}  // namespace tovan::matrix::crypto
