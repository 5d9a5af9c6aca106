#!/usr/bin/env python3
"""Builds the configuration image a fresh installation must give, from the
installer's defaults directory and the field list below, with struct alone.

usage: golden_image.py DEFAULTS_DIR OUT_FILE
"""
import os
import struct
import sys

# record  offset length kind  item  tasks
#   kinds: flag, action, fileset, number, numtext, bits, text (first value),
#   text:SEP (values joined by SEP), list:SEP
FIELDS = """
    SCAN          4     1  flag       ScanEnable                   all
    SCAN          5     4  number     KVSCANMEM                    all
    SCAN          9     4  fileset    FileTypeSet                  all
    SCAN         13  1024  list:;     FileExtensions3              all
    SCAN       1037  4096  list:;     FileExtensions2              all
    SCAN       5133  2048  list:;     RealTypeExclude              all
    SCAN       7181  1024  list:;     FileExtensions               all
    SCAN       8205     1  flag       CompressedScan               all
    SCAN       8206     1  flag       ZipCleaningYN                all
    SCAN       8207     1  flag       MailBodyScan                 1
    SCAN       8208     1  flag       OleScan                      all
    SCAN       8209     1  flag       Scriptscanning               all
    SCAN       8210     1  flag       MacroStrip                   all
    SCAN       8211     1  flag       TrustedServerControl         1
    SCAN       8212  2048  list:;     DomainList                   1
    SCAN      10260  2048  list:;     ServerList                   1
    SCAN      12308     4  action     ActionOnVirus                all
    SCAN      12312     4  action     ActionOnNonClean             all
    SCAN      12316     1  flag       TrojanYN                     all
    SCAN      12317     4  action     ActionVirusTypeWorm          all
    SCAN      12321     1  flag       JokeYN                       all
    SCAN      12322     4  action     ActionVirusTypeJoke          all
    SCAN      12326     1  flag       MassMailingYN                all
    SCAN      12327     4  action     ActionVirusTypeMassMailing   all
    SCAN      12331     1  flag       USMaxExtractYN               1
    SCAN      12332     4  number     USMaxFileSize                1
    SCAN      12336     4  action     USActionMaxExtract           1
    SCAN      12340     1  flag       USMaxCompressedYN            1
    SCAN      12341     4  number     USMaxCompressionLevel        1
    SCAN      12345     4  action     USActionMaxCompressed        1
    SCAN      12349     1  flag       USPasswordYN                 1
    SCAN      12350     4  action     USActionPassword             1
    SCAN      12354     1  flag       USEncryptedYN                1
    SCAN      12355     4  action     USActionEncrypted            1
    SCAN      12359     1  flag       USOtherYN                    1
    SCAN      12360     4  action     USActionOther                1
    SCAN      12364     1  flag       USAdminYN                    1
    SCAN      12365  1024  text       USMessagesAdmin              1
    SCAN      13389     1  flag       USSenderYN                   1
    SCAN      13390  1024  text       USMessagesSender             1
    SCAN      14414     1  flag       USRecipientYN                1
    SCAN      14415  1024  text       USMessagesRecipient          1
    SCAN      15439   256  text:,     ReturnUserAdress             all
    SCAN      15695     1  flag       UseRTFYN                     1
    SCAN      15696     1  flag       AdminYN                      all
    SCAN      15697  1024  list:\x7f  MessagesAdmin                all
    SCAN      16721  1024  list:,     SendTo                       all
    SCAN      17745     1  flag       OnlyNotifyNonCleanYN         1
    SCAN      17746     1  flag       SenderYN                     1
    SCAN      17747  1024  list:\x7f  MessagesSender               1
    SCAN      18771  1024  list:\x7f  MessagesSenderIntern         1
    SCAN      19795     1  flag       RecepientYN                  all
    SCAN      19796  1024  list:\x7f  MessagesRecepient            1
    SCAN      20820  1024  list:\x7f  MessagesRecepientIntern      all
    SCAN      21844     1  flag       DisableNotificationAdminYN   2,3,4
    SCAN      21845     1  flag       BlockMessageYN               1
    SCAN      21846  1024  list:\x7f  BlockMessageText             1
    SCAN      22870  1024  list:\x7f  BlockMessageTextIntern       1
    SCAN      23894   256  text       RecipientSubject             1
    SCAN      24150     1  flag       RecipientBody                1
    SCAN      24151     1  flag       ActionOnInfectedFile         all
    SCAN      24152     1  flag       LogOnEncrypted               all
    SCAN      24153     1  flag       MessagesYN                   1
    SCAN      24154   256  text       MessagesNotInfected          1
    SCAN      24410     1  flag       EncryptYN                    1
    SCAN      24411   256  text       MessagesEncrypt              1
    SCAN      24667     1  flag       MacroStripYN                 1
    SCAN      24668   256  text       MessagesMacroStrip           1
    SCAN      24924     1  flag       DisclaimerYN                 1
    SCAN      24925  1024  text       Disclaimer                   1
    SCAN      25949     1  flag       Emessage                     1
    SCAN      25950   256  text       ERecipientSubject            1
    SCAN      26206     1  flag       Amessage                     1
    SCAN      26207   256  text       ARecipientSubject            1
    SCAN      26463     1  flag       Filter_RulesYN               1
    SCAN      26464     1  flag       IncScanYNBuf                 3,4
    SBS       26465     1  flag       StoredFormType               all
    SBS       26466     4  action     ActionOnStoredForm           all
    SBS       26470     1  flag       RichTextType                 all
    SBS       26471     4  action     ActionOnRichText             all
    SBS       26475     1  flag       SPopWarningYN                all
    SBS       26476  1024  text:\x7f  MessageScript                all
    SBS       27500   128  list:,     FormulaList                  all
    SBS       27628   128  list:;     CommandList                  all
    SBS       27756   128  list:;     scriptlist                   all
    SBS       27884  1024  list:;     URLList                      all
    SBS       28908  1024  list:\x7f  SBSMessagesAdmin             all
    SBS       29932  1024  list:\x7f  SBSMessagesSender            1
    SBS       30956  1024  list:\x7f  SBSMessagesRecipient         1
    SBS       31980   256  list:\x7f  SBSSubject                   1
    SBS       32236  1024  list:\x7f  SBSBody                      1
    UPDATE        0     4  bits       Components                   all
    UPDATE        4     4  numtext    PatternServer                all
    UPDATE        8   512  text       PUServer_Path                all
    UPDATE      520     4  number     MaxPatternFiles              all
    UPDATE      524     4  numtext    ScanEngineServer             all
    UPDATE      528   512  text       SEServer_Path                all
    UPDATE     1040     4  bits       OS                           all
    UPDATE     1044   512  text       RLServer                     all
    UPDATE     1556   512  text       RLEdit                       all
    UPDATE     2068    64  text       RLUser                       all
    UPDATE     2132    64  text       RLPassword                   all
    UPDATE     2196    64  text       RLPassword1                  all
    UPDATE     2260   256  text       ProxyIPNumber                all
    UPDATE     2516     4  numtext    ProxyPort                    all
    UPDATE     2520     4  numtext    ProxyTyp                     all
    UPDATE     2524    64  text       ProxyIUserName               all
    UPDATE     2588    64  text       ProxyPassword                all
    UPDATE     2652    64  text       ProxyPassword1               all
    UPDATE     2716     1  flag       PatternAdminYN               all
    UPDATE     2717  1024  list:\x7f  PUMessagesAdmin              all
    UPDATE     3741  1024  list:;     PUSendTo                     all
    UPDATE     4765     1  flag       SEngineAdminYN               all
    UPDATE     4766  1024  list:\x7f  SEMessagesAdmin              all
    UPDATE     5790  1024  list:;     SESendTo                     all
    NOTIFY        0   256  text:\x7f  Subject                      all
    NOTIFY      256  1024  text:\x7f  Body                         all
"""

FORMS = {
    'SCAN': ['MailConfiguration', 'ReplicationConfiguration', 'OnDemand', 'PrescheduledConfiguration'],
    'SBS': ['SBSMailConfiguration', 'SBSReplicationConfiguration', 'SBSOnDemand', 'SBSPrescheduledConfiguration'],
    'UPDATE': ['PatternUpdate'],
    'NOTIFY': ['RichTextNotification'],
}
TASK_RECORD = 33260
UPDATE_AT = 133041
NOTIFY_AT = 139855
FIXED = 141135


def read_defaults(directory):
    """{form: {item (lower case): ('text', [values]) or ('number', value)}}"""
    docs = {}
    for name in sorted(os.listdir(directory)):
        if not name.endswith('.conf'):
            continue
        form, items = None, {}
        with open(os.path.join(directory, name), encoding='utf-8') as f:
            for line in f:
                line = line.rstrip('\n')
                if not line.strip() or line.lstrip().startswith('#'):
                    continue
                if line.startswith('form '):
                    parts = line.split()
                    form = parts[2] if parts[1] == 'kvconf.nsf' else None
                    continue
                key, _, value = line.partition('=')
                key, value = key.strip(), value.strip()
                if key.endswith('[]'):
                    kind, values = items.setdefault(key[:-2].lower(), ('text', []))
                    values.append(value)
                elif key.endswith('#'):
                    items[key[:-1].lower()] = ('number', float(value))
                else:
                    items[key.lower()] = ('text', [value])
        if form:
            docs[form] = items
    return docs


def cut(data, length):
    data = data[:length - 1]
    return data + b'\0' * (length - len(data))


def field(items, kind, item, length):
    it = items.get(item.lower())
    if kind in ('action', 'fileset') and it is None:
        return struct.pack('<i', -1)
    if it is None:
        return b'\0' * length
    typ, val = it
    text = ';'.join(val) if typ == 'text' else ''
    if kind == 'flag':
        return b'\1' if text[:1] in ('Y', '1', 'K') else b'\0'
    if kind == 'action':
        return struct.pack('<i', 'PQDBA'.index(text[0]) if text[:1] and text[0] in 'PQDBA' else -1)
    if kind == 'fileset':
        return struct.pack('<i', {'all': 0, 'att': 1}.get(text.lower(), -1))
    if kind == 'number':
        return struct.pack('<i', int(val) if typ == 'number' else 0)
    if kind == 'numtext':
        digits = ''
        for ch in text[:15]:
            if not ch.isdigit():
                break
            digits += ch
        return struct.pack('<i', int(digits) if digits else 0)
    if kind == 'bits':
        bits = 0
        for v in val if typ == 'text' else []:
            if v:
                bits |= 1 << (int(v) % 32)
        return struct.pack('<I', bits)
    if kind == 'text':
        return cut((val[0] if typ == 'text' else '').encode(), length)
    sep = kind.split(':', 1)[1].encode().decode('unicode_escape')
    return cut(sep.join(val if typ == 'text' else []).encode('latin-1'), length)


def main():
    docs = read_defaults(sys.argv[1])
    image = bytearray(FIXED + 16)
    image[0] = 0x71
    for task in range(1, 5):
        struct.pack_into('>i', image, 1 + (task - 1) * TASK_RECORD, task)
    for row in FIELDS.strip().splitlines():
        record, offset, length, kind, item, tasks = row.split()
        offset, length = int(offset), int(length)
        if record in ('SCAN', 'SBS'):
            wanted = range(1, 5) if tasks == 'all' else [int(t) for t in tasks.split(',')]
            for task in wanted:
                items = docs.get(FORMS[record][task - 1])
                if items is None:
                    continue
                at = 1 + (task - 1) * TASK_RECORD + offset
                image[at:at + length] = field(items, kind, item, length)
        else:
            items = docs.get(FORMS[record][0])
            if items is None:
                continue
            at = (UPDATE_AT if record == 'UPDATE' else NOTIFY_AT) + offset
            image[at:at + length] = field(items, kind, item, length)
    with open(sys.argv[2], 'wb') as f:
        f.write(bytes(image))


if __name__ == '__main__':
    main()
