/* Drives a string object with appends, inserts, removals, deletes, replacements and case changes,
 * some of them on borrowed text, and checks it against std::string: same text, terminated after
 * its length, and a lender whose bytes never change. */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/xstring.h"

namespace {

/* Letters from a small alphabet so that patterns occur often. */
std::string Letters(const uint8_t *pData, size_t nLen) {
    std::string s;
    for (size_t i = 0; i < nLen; i++) s.push_back((char)('a' + (pData[i] & 3)));
    return s;
}

void ReplaceModel(std::string &model, const std::string &rep, const std::string &with) {
    size_t nPos = 0;
    while (nPos < model.size()) {
        size_t nFound = model.find(rep, nPos);
        if (nFound == std::string::npos) break;
        model.replace(nFound, rep.size(), with);
        nPos = nFound + with.size();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 1) return 0;
    xstring_t str;
    XString_Init(&str, pData[0] & 0x1F, pData[0] & 0x40 ? 1 : 0);
    std::string model;
    std::string lender;
    std::string lenderCopy;

    for (size_t i = 1; i + 2 < nSize; i += 3) {
        uint8_t op = pData[i] % 7;
        size_t nArg = pData[i + 1];
        size_t nLen = pData[i + 2] % 16;
        size_t nAvail = nSize - i;
        if (nLen > nAvail) nLen = nAvail;
        std::string bytes = Letters(pData + i, nLen);
        /* Replacements can grow the text fast; past a few pages they only cost time. */
        if (op == 4 && model.size() > 4096) op = 2;

        switch (op) {
            case 0:
                if (XString_Add(&str, bytes.data(), bytes.size()) < 0) abort();
                model += bytes;
                break;
            case 1:
                if (XString_Insert(&str, nArg, bytes.data(), bytes.size()) < 0) abort();
                model.insert(nArg < model.size() ? nArg : model.size(), bytes);
                break;
            case 2:
                if (XString_Remove(&str, nArg, nLen) < 0) abort();
                if (nLen > 0 && nArg < model.size()) model.erase(nArg, nLen);
                break;
            case 3:
                if (XString_Delete(&str, nArg, nLen) < 0) abort();
                if (nLen > 0 && nArg < model.size()) model.erase(nArg, nLen);
                if (str.pData != NULL && str.nSize != str.nLength + 1) abort();
                break;
            case 4: {
                std::string rep = bytes.substr(0, 1 + nArg % 3 < bytes.size() ? 1 + nArg % 3 : bytes.size());
                std::string with = bytes.substr(rep.size());
                int nRet = XString_Replace(&str, rep.c_str(), with.c_str());
                if (model.empty() ? nRet != -1 : nRet < 0) abort();
                if (!rep.empty()) ReplaceModel(model, rep, with);
                break;
            }
            case 5:
                if (str.pData != NULL && XString_Case(&str, XSTR_UPPER, nArg % 32, nLen) < 0) abort();
                for (size_t k = nArg % 32; k < model.size() && k < nArg % 32 + nLen; k++)
                    model[k] = (char)toupper((unsigned char)model[k]);
                break;
            default:
                /* Borrow a copy of the current text; later edits must leave it alone. */
                XString_Clear(&str);
                lender = model;
                lenderCopy = model;
                XString_Set(&str, lender.empty() ? NULL : &lender[0], lender.size());
                break;
        }

        if (lender != lenderCopy) abort();
        if (str.nLength != model.size()) abort();
        if (str.nLength > 0 && model.compare(0, model.size(), str.pData, str.nLength) != 0) abort();
        if (str.nSize > 0 && (str.nLength >= str.nSize || str.pData[str.nLength] != '\0')) abort();
    }

    XString_Clear(&str);
    return 0;
}
