// The sample program's console texts: the Shift-JIS (code page 932) bytes
// that the program hands to the console as formats, CR LF pairs included.
// Each Japanese text is kept as byte escapes, with its characters in the
// comment above it; none holds a conversion.
#ifndef PARLINK_SAMPLE_TEXTS_H
#define PARLINK_SAMPLE_TEXTS_H

// "\r\nキーを押して下さい\r\n": press a key.
inline constexpr char text_press_key[] =
    "\r\n\x83\x4c\x81\x5b\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\r\n";

// "\r\nパラレル・リンク通信開始\r\n": parallel link communication starts.
inline constexpr char text_link_start[] =
    "\r\n\x83\x70\x83\x89\x83\x8c\x83\x8b\x81\x45\x83\x8a\x83\x93\x83\x4e\x92\xca\x90\x4d"
    "\x8a\x4a\x8e\x6e\r\n";

// "コマンド送信": sending the command.
inline constexpr char text_command_send[] = "\x83\x52\x83\x7d\x83\x93\x83\x68\x91\x97\x90\x4d";

// "コマンド受信": receiving the command.
inline constexpr char text_command_rcv[] = "\x83\x52\x83\x7d\x83\x93\x83\x68\x8e\xf3\x90\x4d";

// "：成功\r\n": success; ends the line of a command step.
inline constexpr char text_success[] = "\x81\x46\x90\xac\x8c\xf7\r\n";

// "ファイル送信": sending the file.
inline constexpr char text_file_send[] = "\x83\x74\x83\x40\x83\x43\x83\x8b\x91\x97\x90\x4d";

// "\r\nファイル送信成功\r\n": the file was sent.
inline constexpr char text_file_sent[] =
    "\r\n\x83\x74\x83\x40\x83\x43\x83\x8b\x91\x97\x90\x4d\x90\xac\x8c\xf7\r\n";

// "ファイル受信": receiving the file.
inline constexpr char text_file_rcv[] = "\x83\x74\x83\x40\x83\x43\x83\x8b\x8e\xf3\x90\x4d";

// "\r\nファイル受信成功\r\n": the file was received.
inline constexpr char text_file_received[] =
    "\r\n\x83\x74\x83\x40\x83\x43\x83\x8b\x8e\xf3\x90\x4d\x90\xac\x8c\xf7\r\n";

// The progress line: a new line, its head, and one mark per tenth.
inline constexpr char text_new_line[] = "\r\n";
inline constexpr char text_transferring[] = "Transferring... ";
inline constexpr char text_mark[] = "* ";

#endif
