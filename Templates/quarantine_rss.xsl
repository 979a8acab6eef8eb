<?xml version="1.0" encoding="UTF-8"?>
<!-- The caller's quarantine as an RSS 2.0 feed: a feed reader runs no
     script, so the feed carries its newest items itself. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8" indent="yes" media-type="application/rss+xml"/>

  <xsl:template match="/">
    <rss version="2.0">
      <channel>
        <title>[$Quarantine$] - Quillmere</title>
        <link><xsl:value-of select="/root/FeedLink"/>Quillmere.dll?view=quarantine</link>
        <description>[$Messages held in your quarantine$]</description>
        <xsl:for-each select="/root/Message">
          <item>
            <title><xsl:value-of select="Subject"/></title>
            <description>[$From$]: <xsl:value-of select="From"/></description>
            <pubDate><xsl:value-of select="PubDate"/></pubDate>
            <link><xsl:value-of select="/root/FeedLink"/>Quillmere.dll?view=view_message&amp;id=<xsl:value-of select="@id"/></link>
            <guid isPermaLink="false">quillmere-message-<xsl:value-of select="@id"/></guid>
          </item>
        </xsl:for-each>
      </channel>
    </rss>
  </xsl:template>
</xsl:stylesheet>
