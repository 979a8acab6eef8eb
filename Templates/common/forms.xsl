<?xml version="1.0" encoding="UTF-8"?>
<!-- Form rows. A Settings element (one section of one domain) becomes
     labelled fields; site.js posts a form of class "qm-settings" as setting
     records (section, name, value) with the session's token. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">

  <!-- A settings form with one text field per Setting, or the fields the
       caller passes in "fields". -->
  <xsl:template name="qm-settings-form">
    <xsl:param name="settings"/>
    <xsl:param name="view" select="$qm-view"/>
    <xsl:param name="fields"/>
    <form class="qm-form qm-settings" method="post" action="Quillmere.dll?view={$view}&amp;POSTXML=1" data-saved="[$Settings saved.$]">
      <xsl:call-template name="qm-token-field"/>
      <xsl:choose>
        <xsl:when test="$fields"><xsl:copy-of select="$fields"/></xsl:when>
        <xsl:otherwise>
          <xsl:for-each select="$settings/Setting">
            <xsl:call-template name="qm-setting-text"/>
          </xsl:for-each>
        </xsl:otherwise>
      </xsl:choose>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
      </div>
    </form>
  </xsl:template>

  <!-- The field id of a setting: section and name, safe as an id. -->
  <xsl:template name="qm-setting-id">
    <xsl:param name="setting" select="."/>
    <xsl:text>set-</xsl:text>
    <xsl:value-of select="translate(concat($setting/../@type, '-', $setting/Name), ' ./:', '____')"/>
  </xsl:template>

  <!-- One Setting as a labelled text field (context: the Setting). -->
  <xsl:template name="qm-setting-text">
    <xsl:param name="label" select="string(Name)"/>
    <xsl:param name="type">text</xsl:param>
    <xsl:variable name="id"><xsl:call-template name="qm-setting-id"/></xsl:variable>
    <div class="qm-field">
      <label for="{$id}"><xsl:copy-of select="$label"/></label>
      <input type="{$type}" id="{$id}" name="{Name}" value="{Value}" data-section="{../@type}" data-domain="{../@domain}" data-id="{@id}"/>
    </div>
  </xsl:template>

  <!-- One yes/no Setting as a labelled check box (context: the Setting). -->
  <xsl:template name="qm-setting-check">
    <xsl:param name="label" select="string(Name)"/>
    <xsl:variable name="id"><xsl:call-template name="qm-setting-id"/></xsl:variable>
    <div class="qm-field qm-field-check">
      <input type="checkbox" id="{$id}" name="{Name}" value="YES" data-section="{../@type}" data-domain="{../@domain}" data-id="{@id}">
        <xsl:if test="translate(substring(Value, 1, 1), 'y', 'Y') = 'Y' or substring(Value, 1, 1) = '1'">
          <xsl:attribute name="checked">checked</xsl:attribute>
        </xsl:if>
      </input>
      <label for="{$id}"><xsl:copy-of select="$label"/></label>
    </div>
  </xsl:template>

  <!-- A plain labelled field that is no setting. -->
  <xsl:template name="qm-field">
    <xsl:param name="id"/>
    <xsl:param name="name" select="$id"/>
    <xsl:param name="label"/>
    <xsl:param name="type">text</xsl:param>
    <xsl:param name="value"/>
    <xsl:param name="autocomplete"/>
    <xsl:param name="required"/>
    <div class="qm-field">
      <label for="{$id}"><xsl:copy-of select="$label"/></label>
      <input type="{$type}" id="{$id}" name="{$name}" value="{$value}">
        <xsl:if test="$autocomplete != ''"><xsl:attribute name="autocomplete"><xsl:value-of select="$autocomplete"/></xsl:attribute></xsl:if>
        <xsl:if test="$required = '1'"><xsl:attribute name="required">required</xsl:attribute></xsl:if>
      </input>
    </div>
  </xsl:template>
</xsl:stylesheet>
