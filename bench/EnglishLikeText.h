#pragma once

// Note text of English-like words for the benchmarks that need realistic bodies: a vocabulary
// of some twenty thousand words drawn with a natural spread, and about so many bytes of it per
// note, with a line break now and then.

#include <QString>
#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace brimwald::bench {

// A vocabulary as a store of real notes has one: some twenty thousand distinct words, the
// commonest English ones first, then made-up words of one to four syllables, drawn with a
// Zipf spread (the word of rank r about 1/r as often as the commonest), so that most of a
// note's words are common ones and each note also brings a few rare words, some never seen
// before.
class Vocabulary {
 public:
  static constexpr int kWords = 24000;

  Vocabulary() {
    static const char* const common[] = {
        "the",   "of",     "and",     "to",     "a",       "in",     "is",     "it",     "you",    "that",
        "he",    "was",    "for",     "on",     "are",     "with",   "as",     "I",      "his",    "they",
        "be",    "at",     "one",     "have",   "this",    "from",   "or",     "had",    "by",     "not",
        "word",  "but",    "what",    "some",   "we",      "can",    "out",    "other",  "were",   "all",
        "there", "when",   "up",      "use",    "your",    "how",    "said",   "an",     "each",   "she",
        "which", "do",     "their",   "time",   "if",      "will",   "way",    "about",  "many",   "then",
        "them",  "write",  "would",   "like",   "so",      "these",  "her",    "long",   "make",   "thing",
        "see",   "him",    "two",     "has",    "look",    "more",   "day",    "could",  "go",     "come",
        "did",   "number", "sound",   "no",     "most",    "people", "my",     "over",   "know",   "water",
        "than",  "call",   "first",   "who",    "may",     "down",   "side",   "been",   "now",    "find",
        "meeting", "garden", "budget", "weekend", "travel", "recipe", "lemons", "Marta", "Friday", "list",
        "ideas", "draft"};
    std::unordered_set<std::string> seen;
    for (const char* word : common) {
      if (seen.insert(word).second) words_.push_back(QString::fromLatin1(word));
    }
    static const char* const onsets[] = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s",
                                         "t", "v", "w", "z", "br", "ch", "cl", "dr", "fl", "gr", "pl", "pr",
                                         "sh", "sl", "st", "th", "tr", "qu"};
    static const char* const nuclei[] = {"a", "e", "i", "o", "u", "ai", "ea", "ee", "oo", "ou", "ie", "y"};
    static const char* const codas[] = {"", "", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ck", "ng", "rt"};
    std::mt19937 random(5);
    while (int(words_.size()) < kWords) {
      std::string word;
      const int syllables = 1 + int(random() % 4);
      for (int k = 0; k < syllables; ++k) {
        word += onsets[random() % std::size(onsets)];
        word += nuclei[random() % std::size(nuclei)];
        word += codas[random() % std::size(codas)];
      }
      if (seen.insert(word).second) words_.push_back(QString::fromStdString(word));
    }
    double sum = 0;
    cumulative_.reserve(words_.size());
    for (size_t rank = 1; rank <= words_.size(); ++rank) cumulative_.push_back(sum += 1.0 / double(rank));
  }

  const QString& draw(std::mt19937& random) const {
    const double at = std::uniform_real_distribution<double>(0.0, cumulative_.back())(random);
    const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), at);
    return words_[std::min(size_t(it - cumulative_.begin()), words_.size() - 1)];
  }

 private:
  std::vector<QString> words_;
  std::vector<double> cumulative_;
};

// Words of the vocabulary, about `bytes` of them, different for every note.
inline QString noteText(int bytes, std::mt19937& random) {
  static const Vocabulary vocabulary;
  QString text;
  text.reserve(bytes + 32);
  int sinceBreak = 0;
  while (text.size() < bytes) {
    text += vocabulary.draw(random);
    text += ++sinceBreak % 14 == 0 ? QLatin1Char('\n') : QLatin1Char(' ');
  }
  return text;
}

}  // namespace brimwald::bench
