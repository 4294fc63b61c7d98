/*
 * Converts between records of text fields and CSV text. Writing quotes each field on its own and
 * ends every record with CR LF; reading walks the text once, gathering characters into a field,
 * fields into a record and records into the result. The two agree on the edge cases, so what
 * write() produces read() returns unchanged, even a record without fields or one with a single
 * empty field.
 */
#include "ui/settings/csv.h"

#include "core/errors.h"

namespace tessivo::csv {

std::string quote_field(std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(field);
    }
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    return out + "\"";
}

std::string write(const std::vector<Record>& records) {
    std::string out;
    for (const auto& record : records) {
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (i) {
                out += ',';
            }
            out += quote_field(record[i]);
        }
        if (record.size() == 1 && record[0].empty()) {
            out += "\"\""; // a bare empty line would read back as a record without fields
        }
        out += "\r\n";
    }
    return out;
}

std::vector<Record> read(std::string_view text) {
    std::vector<Record> records;
    Record record;
    std::string field;
    bool quoted = false;      // inside a quoted field
    bool after_quote = false; // a quoted field just closed
    bool record_open = false; // something of the current record was read
    std::size_t line = 1, quote_line = 1;
    auto end_field = [&] {
        record.push_back(std::move(field));
        field.clear();
        after_quote = false;
    };
    auto end_record = [&] {
        // After "a," the record is open, so its empty last field is still added; an empty line
        // never opened one and yields a record without fields.
        if (record_open) {
            end_field();
        }
        records.push_back(std::move(record));
        record.clear();
        record_open = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                // A doubled quote stands for one: "a""b" in the text becomes a"b, and the second
                // quote is skipped so that it does not close the field.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                    after_quote = true;
                }
            } else {
                if (c == '\n') {
                    ++line;
                }
                field += c;
            }
            continue;
        }
        if (c == ',') {
            record_open = true;
            end_field();
        } else if (c == '\r' || c == '\n') {
            // CR LF is one line end; taken as two it would add an empty record after each line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            end_record();
            ++line;
        } else if (after_quote) {
            throw Error("CSV line " + std::to_string(line) + ": text after a closing quote");
        } else if (c == '"' && field.empty()) {
            quoted = true;
            record_open = true;
            quote_line = line;
        } else {
            field += c;
            record_open = true;
        }
    }
    if (quoted) {
        throw Error("CSV line " + std::to_string(quote_line) + ": a quoted field is never closed");
    }
    // Keeps a last line that has no line break; after a final break nothing is open and no extra
    // record appears.
    if (record_open) {
        end_record();
    }
    return records;
}

} // namespace tessivo::csv
